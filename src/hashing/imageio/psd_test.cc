#include "hashing/imageio/psd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vexo::imageio {
namespace {

std::string FixturePath(const std::string& name) {
  return std::string(VEXO_SOURCE_DIR) + "/tests/data/psd/" + name;
}

std::vector<uint8_t> Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::vector<uint8_t> Fixture(const std::string& name) { return Load(FixturePath(name)); }

Result<Image> Merged(const std::vector<uint8_t>& bytes) {
  MemorySource src(bytes);
  return DecodePsdMerged(src);
}

Result<PsdDocument> Layers(const std::vector<uint8_t>& bytes) {
  MemorySource src(bytes);
  return ReadPsdLayers(src);
}

using Px16 = std::array<uint16_t, 4>;

Px16 At16(const Image& img, int x, int y) {
  Px16 p;
  std::memcpy(p.data(), img.Row(y) + static_cast<size_t>(x - img.bounds().x0) * 8, 8);
  return p;
}

// "A -B F[C D] E": names in order, "-" before hidden layers, folders with
// their children in brackets.
std::string Shape(const std::vector<PsdLayer>& layers) {
  std::string s;
  for (const auto& l : layers) {
    if (!s.empty()) s += ' ';
    if (!l.visible) s += '-';
    s += l.name;
    if (l.is_folder) {
      s += '[';
      s += Shape(l.children);
      s += ']';
    }
  }
  return s;
}

const PsdLayer* Find(const std::vector<PsdLayer>& layers, const std::string& name) {
  for (const auto& l : layers) {
    if (l.name == name) return &l;
    if (const PsdLayer* c = Find(l.children, name)) return c;
  }
  return nullptr;
}

constexpr NRGBA8 kRed{255, 0, 0, 255};
constexpr NRGBA8 kGreen{0, 255, 0, 255};
constexpr NRGBA8 kBlue{0, 0, 255, 255};
constexpr NRGBA8 kDark{10, 20, 30, 255};
constexpr NRGBA8 kClear{0, 0, 0, 0};

// Bottom first: A, hidden B, folder F holding C and D, transparent E. The
// same scene in 8-bit PackBits, 8-bit deflate with prediction and 16-bit.
TEST(PsdLayers, FolderTreeAcrossDepthsAndCompressions) {
  for (const char* name : {"gimp_tree.psd", "zip_pred_tree8.psd", "gimp_tree16.psd"}) {
    SCOPED_TRACE(name);
    const bool deep = std::string(name) == "gimp_tree16.psd";
    auto doc = Layers(Fixture(name));
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    EXPECT_EQ(doc->version, 1);
    EXPECT_EQ(doc->width, 8);
    EXPECT_EQ(doc->height, 6);
    EXPECT_EQ(Shape(doc->layers), "A -B F[C D] E");
    const auto& top = doc->layers;
    ASSERT_EQ(top.size(), 4u);
    EXPECT_TRUE(top[2].image.Empty());  // folders carry no picture

    struct Want {
      const char* layer;
      Rect bounds;
      std::vector<std::pair<Point, NRGBA8>> pixels;
    };
    const Want wants[] = {
        {"A", {0, 0, 5, 4}, {{{0, 0}, kRed}, {{4, 3}, kRed}}},
        {"B", {1, 1, 4, 3}, {{{1, 1}, kBlue}, {{3, 2}, kBlue}}},
        {"C", {2, 1, 6, 4}, {{{2, 1}, kGreen}, {{3, 3}, kGreen}, {{4, 1}, kClear}, {{5, 3}, kClear}}},
        {"D", {5, 3, 7, 5}, {{{5, 3}, kDark}, {{6, 4}, kDark}}},
        {"E", {0, 4, 3, 6}, {{{0, 4}, kClear}, {{2, 5}, kClear}}},
    };
    for (const auto& w : wants) {
      SCOPED_TRACE(w.layer);
      const PsdLayer* l = Find(top, w.layer);
      ASSERT_NE(l, nullptr);
      EXPECT_FALSE(l->is_folder);
      EXPECT_EQ(l->image.bounds(), w.bounds);
      EXPECT_EQ(l->image.format(), deep ? PixelFormat::kNRGBA16 : PixelFormat::kNRGBA8);
      for (const auto& [p, c] : w.pixels) EXPECT_EQ(l->image.AtN8(p.x, p.y), c) << p.x << "," << p.y;
    }
  }
}

// The merged picture of the same scene; its transparency comes from the extra
// channel because the layer count is negative.
TEST(PsdMerged, TransparencyFromNegativeLayerCount) {
  for (const char* name : {"gimp_tree.psd", "zip_pred_tree8.psd", "gimp_tree16.psd"}) {
    SCOPED_TRACE(name);
    auto img = Merged(Fixture(name));
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(img->bounds(), (Rect{0, 0, 8, 6}));
    EXPECT_EQ(img->AtN8(0, 0), kRed);
    EXPECT_EQ(img->AtN8(2, 1), kGreen);
    EXPECT_EQ(img->AtN8(5, 3), kDark);
    EXPECT_EQ(img->AtN8(6, 4), kDark);
    EXPECT_EQ(img->AtN8(7, 0).a, 0);
    EXPECT_EQ(img->AtN8(0, 5).a, 0);
  }
}

// Without the negative count, extra channels are not transparency: these flat
// pictures carry a fourth channel but no layer section.
TEST(PsdMerged, ExtraChannelWithoutLayerSectionIsNotTransparency) {
  for (const char* name : {"pt_zip.psd", "pt_zip_pred.psd"}) {
    SCOPED_TRACE(name);
    auto bytes = Fixture(name);
    auto img = Merged(bytes);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    ASSERT_EQ(img->format(), PixelFormat::kNRGBA8);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(img->AtN8(x, y), (NRGBA8{uint8_t(x * 30), uint8_t(y * 40), 77, 255}));
      }
    }
    auto doc = Layers(bytes);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    EXPECT_TRUE(doc->layers.empty());
  }
}

// One 16-bit document three ways: PackBits, deflate with big-endian word
// prediction, plain deflate. Every sample must agree.
TEST(PsdLayers, SixteenBitCompressionsAgree) {
  auto ref = Layers(Fixture("gimp_ramp16.psd"));
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  ASSERT_EQ(Shape(ref->layers), "Ramp Patch");
  const Image& ramp = ref->layers[0].image;
  ASSERT_EQ(ramp.format(), PixelFormat::kNRGBA16);
  EXPECT_EQ(At16(ramp, 0, 0), (Px16{0xe80f, 0x0c5b, 0x1289, 0xffff}));
  EXPECT_EQ(At16(ramp, 7, 5), (Px16{0x17f0, 0x25d7, 0xde67, 0xffff}));
  // The patch hangs over the canvas's left edge.
  const Image& patch = ref->layers[1].image;
  EXPECT_EQ(patch.bounds(), (Rect{-1, 4, 2, 7}));
  EXPECT_EQ(At16(patch, 0, 4), (Px16{0x0c0c, 0x2222, 0x3838, 0xffff}));
  EXPECT_EQ(At16(patch, -1, 4)[3], 0);

  for (const char* name : {"zip_pred_ramp16.psd", "zip_ramp16.psd"}) {
    SCOPED_TRACE(name);
    auto doc = Layers(Fixture(name));
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    ASSERT_EQ(Shape(doc->layers), "Ramp Patch");
    for (size_t i = 0; i < 2; ++i) {
      const Image& a = ref->layers[i].image;
      const Image& b = doc->layers[i].image;
      ASSERT_EQ(a.bounds(), b.bounds());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.SizeBytes()), 0);
    }
  }
}

// Layers in an "Lr16" block, nested folders (the inner one closed and
// hidden), a 0x0 layer, a layer lacking blue and transparency, a UTF-16 name,
// and a 16-bit merged picture deflated with prediction.
TEST(PsdLayers, GeneratedDeepDocument) {
  auto bytes = Fixture("gen_lr16.psd");
  auto doc = Layers(bytes);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(Shape(doc->layers),
            "Ramp Outer[-Inner[Deep Empty] \xc3\x9cn\xc3\xaf \xf0\x9f\x98\x80] Top");

  const PsdLayer* ramp = Find(doc->layers, "Ramp");
  ASSERT_NE(ramp, nullptr);
  ASSERT_EQ(ramp->image.bounds(), (Rect{1, 1, 7, 5}));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      Px16 want{uint16_t(x * 0x2345 + y * 0x0101), uint16_t(0xfedc - y * 0x1111),
                uint16_t(x * y * 0x0fed), uint16_t(0xffff - x * 0x1357)};
      EXPECT_EQ(At16(ramp->image, x + 1, y + 1), want) << x << "," << y;
    }
  }
  const PsdLayer* deep = Find(doc->layers, "Deep");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(At16(deep->image, 6, 5), (Px16{0x1234, 0xabcd, 0, 0xffff}));
  EXPECT_EQ(At16(deep->image, 7, 5), (Px16{0x1235, 0xabcc, 0, 0xffff}));
  const PsdLayer* empty = Find(doc->layers, "Empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->image.Empty());
  const PsdLayer* top = Find(doc->layers, "Top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->image.bounds(), (Rect{5, -1, 8, 1}));
  EXPECT_EQ(At16(top->image, 7, 0), (Px16{0x0307, 0x0307, 0x0307, 0x0307}));
  EXPECT_EQ(At16(doc->layers[1].children[1].image, 0, 0), (Px16{0x8000, 0x8001, 0x8002, 0x7fff}));

  auto img = Merged(bytes);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  ASSERT_EQ(img->format(), PixelFormat::kNRGBA16);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      Px16 want;
      for (int c = 0; c < 3; ++c) want[c] = uint16_t(x * 0x1f3d + y * 0x0a07 + c * 0x3001);
      want[3] = 0xffff;
      EXPECT_EQ(At16(*img, x, y), want) << x << "," << y;
    }
  }
}

// Documents written by another encoder: PackBits, raw, deflate, grey, CMYK
// and the large-document variant.
TEST(PsdDocuments, OtherEncoder) {
  struct Case {
    const char* file;
    int version;
    PixelFormat format;
    Point merged_at;
    NRGBA8 merged;
    const char* shape;
    Rect first_bounds;
    NRGBA8 first_pixel;  // at the first layer's top-left corner
  };
  const Case cases[] = {
      {"im_rgb8.psd", 1, PixelFormat::kNRGBA8, {2, 1}, kBlue, "L1 L2", {1, 2, 4, 4}, {10, 200, 30, 255}},
      {"im_rgb16_raw.psd", 1, PixelFormat::kNRGBA16, {0, 5}, {0x41, 0xc8, 0xff, 255}, "L1",
       {2, 1, 5, 3}, {1, 2, 3, 255}},
      {"im_gray8.psd", 1, PixelFormat::kNRGBA8, {3, 1}, {0x33, 0x33, 0x33, 255}, "L1", {1, 2, 4, 4},
       {0x7f, 0x7f, 0x7f, 255}},
      {"im_graya16.psd", 1, PixelFormat::kNRGBA16, {4, 1}, {0x42, 0x42, 0x42, 0x7f}, "L1",
       {0, 0, 8, 6}, {0, 0, 0, 0}},
      {"im_cmyk8.psd", 1, PixelFormat::kNRGBA8, {7, 5}, {200, 100, 50, 255}, "L1", {1, 2, 4, 4},
       {10, 200, 30, 128}},
      {"im_layers.psb", 2, PixelFormat::kNRGBA8, {0, 0}, {30, 60, 90, 255}, "L1", {3, 3, 5, 5},
       {1, 2, 3, 255}},
      {"im_zip8.psd", 1, PixelFormat::kNRGBA8, {0, 0}, {200, 100, 50, 255}, "L1", {1, 2, 4, 4},
       {10, 200, 30, 0xb3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = Fixture(c.file);
    auto img = Merged(bytes);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(img->format(), c.format);
    EXPECT_EQ(img->bounds(), (Rect{0, 0, 8, 6}));
    EXPECT_EQ(img->AtN8(c.merged_at.x, c.merged_at.y), c.merged);
    auto doc = Layers(bytes);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    EXPECT_EQ(doc->version, c.version);
    ASSERT_EQ(Shape(doc->layers), c.shape);
    const Image& first = doc->layers[0].image;
    EXPECT_EQ(first.bounds(), c.first_bounds);
    EXPECT_EQ(first.AtN8(c.first_bounds.x0, c.first_bounds.y0), c.first_pixel);
  }
  // The half-transparent layer reaches past the canvas's right and bottom.
  auto doc = Layers(Fixture("im_rgb8.psd"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->layers[1].image.bounds(), (Rect{5, 4, 9, 7}));
  EXPECT_EQ(doc->layers[1].image.AtN8(8, 6), (NRGBA8{255, 0, 0, 128}));
}

TEST(PsdDocuments, ReadsFromAFile) {
  int fd = open(FixturePath("gimp_tree.psd").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto src = FileSource::FromFd(fd);
  ASSERT_TRUE(src.ok());
  auto img = DecodePsdMerged(*src);
  auto doc = ReadPsdLayers(*src);
  close(fd);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->AtN8(2, 1), kGreen);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(Shape(doc->layers), "A -B F[C D] E");
}

// ---------------------------------------------------------------------------
// Unsupported and damaged documents

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v >> 16));
  Put16(b, at + 2, uint16_t(v));
}
void Append16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Append32(std::vector<uint8_t>& b, uint32_t v) {
  Append16(b, uint16_t(v >> 16));
  Append16(b, uint16_t(v));
}

// Header offsets: version 4, channels 12, height 14, width 18, depth 22, mode 24.
TEST(PsdErrors, UnsupportedHeaders) {
  const auto good = Fixture("im_rgb8.psd");
  struct Case {
    size_t at;
    uint32_t value;
    bool wide;
    const char* text;
  };
  const Case cases[] = {
      {0, 0x38425053 + 1, true, "not a PSD document"},
      {4, 3, false, "unsupported PSD version 3"},
      {22, 1, false, "unsupported PSD bit depth 1"},
      {22, 32, false, "unsupported PSD bit depth 32"},
      {24, 0, false, "unsupported PSD colour mode 0"},  // bitmap
      {24, 2, false, "unsupported PSD colour mode 2"},  // indexed
      {24, 7, false, "unsupported PSD colour mode 7"},  // multichannel
      {24, 8, false, "unsupported PSD colour mode 8"},  // duotone
      {24, 9, false, "unsupported PSD colour mode 9"},  // lab
      {18, 1u << 18, true, "PSD canvas too large"},
      {14, 0, true, "damaged PSD document"},
      {12, 0, false, "damaged PSD document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = good;
    if (c.wide) {
      Put32(bytes, c.at, c.value);
    } else {
      Put16(bytes, c.at, uint16_t(c.value));
    }
    auto img = Merged(bytes);
    ASSERT_FALSE(img.ok());
    EXPECT_NE(img.error().Message().find(c.text), std::string::npos) << img.error().Message();
    auto doc = Layers(bytes);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Message(), img.error().Message());
  }
}

// Every cut-short copy of every fixture fails cleanly: the merged picture is
// the last section, so any cut loses part of it (deflated data may lose its
// checksum and still decode, hence the margin). The flat pt_ pictures end in
// a channel the merged picture does not use, so only their layers are read.
TEST(PsdErrors, TruncatedDocuments) {
  for (const auto& entry : std::filesystem::directory_iterator(FixturePath(""))) {
    const auto ext = entry.path().extension();
    if (ext != ".psd" && ext != ".psb") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto bytes = Load(entry.path().string());
    const bool unused_tail = entry.path().filename().string().starts_with("pt_");
    for (size_t n = 0; n + 8 < bytes.size(); ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      auto merged = Merged(cut);
      if (!unused_tail) {
        EXPECT_FALSE(merged.ok()) << n;
      }
      (void)Layers(cut);
    }
  }
}

// Random byte damage must end in a result or an error, never a crash or hang.
TEST(PsdErrors, CorruptedBytesNeverCrash) {
  std::mt19937 rng(1234);
  for (const char* name : {"gimp_tree.psd", "gen_lr16.psd", "im_layers.psb", "zip_pred_ramp16.psd"}) {
    const auto good = Fixture(name);
    for (int round = 0; round < 300; ++round) {
      auto bytes = good;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
      (void)Merged(bytes);
      (void)Layers(bytes);
    }
  }
}

// Inputs that once broke the reader.
TEST(PsdErrors, RegressionInputs) {
  const auto dir = FixturePath("regress");
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no regression inputs";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const auto bytes = Load(entry.path().string());
    (void)Merged(bytes);
    (void)Layers(bytes);
  }
}

// A minimal 8-bit RGB document: layer records with empty rectangles (only
// their section markers matter) and a raw merged picture.
struct RecordSpec {
  std::string name;
  int section = 0;  // 0: plain layer
  Rect rect{};
  std::vector<std::pair<int16_t, std::vector<uint8_t>>> channels;  // data after the compression word
  uint16_t compression = 0;
};

RecordSpec Rec(std::string name, int section = 0) {
  RecordSpec r;
  r.name = std::move(name);
  r.section = section;
  return r;
}

std::vector<uint8_t> BuildDocument(const std::vector<RecordSpec>& records, int16_t count_sign = 1) {
  std::vector<uint8_t> d = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  Append16(d, 3);  // channels
  Append32(d, 1);  // height
  Append32(d, 1);  // width
  Append16(d, 8);
  Append16(d, 3);
  Append32(d, 0);  // colour mode data
  Append32(d, 0);  // image resources
  std::vector<uint8_t> info;
  Append16(info, uint16_t(int16_t(records.size()) * count_sign));
  std::vector<uint8_t> data;
  for (const auto& r : records) {
    Append32(info, uint32_t(r.rect.y0));
    Append32(info, uint32_t(r.rect.x0));
    Append32(info, uint32_t(r.rect.y1));
    Append32(info, uint32_t(r.rect.x1));
    Append16(info, uint16_t(r.channels.size()));
    for (const auto& [id, bytes] : r.channels) {
      Append16(info, uint16_t(id));
      Append32(info, uint32_t(bytes.size() + 2));
      Append16(data, r.compression);
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
    for (char c : std::string("8BIMnorm")) info.push_back(uint8_t(c));
    info.insert(info.end(), {255, 0, 0, 0});
    std::vector<uint8_t> extra(8, 0);  // no mask, no blending ranges
    extra.push_back(uint8_t(r.name.size()));
    extra.insert(extra.end(), r.name.begin(), r.name.end());
    while ((extra.size() - 8) % 4) extra.push_back(0);
    if (r.section) {
      for (char c : std::string("8BIMlsct")) extra.push_back(uint8_t(c));
      Append32(extra, 4);
      Append32(extra, uint32_t(r.section));
    }
    Append32(info, uint32_t(extra.size()));
    info.insert(info.end(), extra.begin(), extra.end());
  }
  info.insert(info.end(), data.begin(), data.end());
  Append32(d, uint32_t(info.size() + 8));
  Append32(d, uint32_t(info.size()));
  d.insert(d.end(), info.begin(), info.end());
  Append32(d, 0);  // global mask info
  Append16(d, 0);  // raw merged picture, one pixel
  d.insert(d.end(), {1, 2, 3});
  return d;
}

TEST(PsdLayers, FolderMarkersOutOfOrder) {
  // A folder record without an end marker below it holds nothing; an end
  // marker never closed keeps its layers one level up.
  auto doc = Layers(BuildDocument({Rec("A"), Rec("F", 1), Rec("</Layer group>", 3), Rec("B"), Rec("C")}));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(Shape(doc->layers), "A F[] B C");
}

TEST(PsdLayers, FolderDepthIsCapped) {
  auto nested = [](int depth) {
    std::vector<RecordSpec> recs;
    for (int i = 0; i < depth; ++i) recs.push_back(Rec("</Layer group>", 3));
    recs.push_back(Rec("leaf"));
    for (int i = 0; i < depth; ++i) recs.push_back(Rec(std::string("F").append(std::to_string(i)), 2));
    return BuildDocument(recs);
  };
  auto ok = Layers(nested(100));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  const PsdLayer* l = &ok->layers[0];
  for (int i = 1; i < 100; ++i) l = &l->children.at(0);
  EXPECT_EQ(l->children.at(0).name, "leaf");
  auto bad = Layers(nested(101));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "PSD folders nested too deeply");
}

TEST(PsdLayers, PixelEdgeCases) {
  // Raw 2x1 layer with only green: red and blue read as 0, alpha as opaque.
  // A layer whose only channel is a user mask (-2) has no picture.
  auto bytes = BuildDocument({{"G", 0, {0, 0, 2, 1}, {{1, {7, 9}}}},
                              {"M", 0, {0, 0, 2, 1}, {{-2, {1, 1}}}}},
                             -1);
  auto doc = Layers(bytes);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_EQ(Shape(doc->layers), "G M");
  EXPECT_EQ(doc->layers[0].image.AtN8(1, 0), (NRGBA8{0, 9, 0, 255}));
  EXPECT_TRUE(doc->layers[1].image.Empty());
  // A negative count with no fourth channel in the header: still opaque.
  auto img = Merged(bytes);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->AtN8(0, 0), (NRGBA8{1, 2, 3, 255}));
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), 9), Z_OK);
  out.resize(n);
  return out;
}

// Noise planes deflate to more than one read's worth, so rows straddle refills.
TEST(PsdLayers, LongDeflateStreams) {
  const int w = 300, h = 100;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> planes(4, std::vector<uint8_t>(size_t(w) * h));
  for (auto& p : planes) {
    for (auto& v : p) v = uint8_t(rng());
  }
  auto predicted = [&](const std::vector<uint8_t>& p) {
    std::vector<uint8_t> d(p.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        size_t i = size_t(y) * w + x;
        d[i] = uint8_t(p[i] - (x ? p[i - 1] : 0));
      }
    }
    return d;
  };
  RecordSpec plain{"Z2", 0, {0, 0, w, h}, {}, 2};
  RecordSpec pred{"Z3", 0, {0, 0, w, h}, {}, 3};
  const int16_t ids[] = {0, 1, 2, -1};
  for (size_t c = 0; c < 4; ++c) {
    plain.channels.push_back({ids[c], Deflate(planes[c])});
    pred.channels.push_back({ids[c], Deflate(predicted(planes[c]))});
  }
  ASSERT_GT(plain.channels[0].second.size(), 20000u);
  auto doc = Layers(BuildDocument({plain, pred}));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_EQ(Shape(doc->layers), "Z2 Z3");
  for (const auto& layer : doc->layers) {
    SCOPED_TRACE(layer.name);
    int bad = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        size_t i = size_t(y) * w + x;
        NRGBA8 want{planes[0][i], planes[1][i], planes[2][i], planes[3][i]};
        bad += layer.image.AtN8(x, y) != want;
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST(PsdErrors, CapsAndBadLengths) {
  // Too many layers.
  auto many = BuildDocument({Rec("A")});
  // The layer count sits right after the two section lengths.
  const size_t count_at = 26 + 4 + 4 + 4 + 4;
  Put16(many, count_at, 20000);
  auto r = Layers(many);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("too many layers"), std::string::npos);

  // An oversized layer rectangle.
  auto huge = Layers(BuildDocument({{"H", 0, {0, 0, 1 << 18, 1}, {{0, {}}}}}));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().Message().find("too large"), std::string::npos);

  // A layer of 2^28 pixels whose channel holds nothing: refused before any
  // allocation, as is a canvas of that size with no data.
  auto bomb = Layers(BuildDocument({{"B", 0, {0, 0, 1 << 17, 1 << 11}, {{0, {0, 0}}}}}));
  ASSERT_FALSE(bomb.ok());
  auto canvas = BuildDocument({});
  Put32(canvas, 14, 1 << 11);
  Put32(canvas, 18, 1 << 17);
  EXPECT_FALSE(Merged(canvas).ok());

  // An inverted layer rectangle.
  auto inverted = Layers(BuildDocument({{"I", 0, {4, 0, 2, 1}, {}}}));
  ASSERT_FALSE(inverted.ok());
  EXPECT_NE(inverted.error().Message().find("damaged"), std::string::npos);
}

TEST(PsdErrors, PackBitsStaysInsideItsRow) {
  // A 4-pixel layer with only a red channel in PackBits: its row count
  // table, then the one row.
  auto layer = [](std::vector<uint8_t> row) {
    std::vector<uint8_t> ch;
    Append16(ch, uint16_t(row.size()));
    ch.insert(ch.end(), row.begin(), row.end());
    return Layers(BuildDocument({{"P", 0, {0, 0, 4, 1}, {{0, ch}}, 1}}));
  };
  auto ok = layer({0x83, 5});  // a run of 4
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->layers[0].image.AtN8(3, 0), (NRGBA8{5, 0, 0, 255}));
  // A run of 100 into the 4-byte row is clipped to the row.
  auto run = layer({uint8_t(-99), 6});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->layers[0].image.AtN8(3, 0), (NRGBA8{6, 0, 0, 255}));
  // A literal announcing more bytes than the data holds.
  EXPECT_FALSE(layer({10, 1, 2}).ok());
  // A row that ends before it is full.
  EXPECT_FALSE(layer({1, 1, 2}).ok());
  // A run without its byte.
  EXPECT_FALSE(layer({uint8_t(-3)}).ok());
}

}  // namespace
}  // namespace vexo::imageio
