/*
 * Runs ImagePHash end to end on fixture files and on pictures encoded in memory, and pins the
 * results that stored hashes depend on: source types and their order, Value strings, Data bytes
 * and which candidate matches. The helpers feed bytes through a MemorySource into
 * ImagePHash::Hash, so decoding, cropping, hashing and the layer walk are exercised together. The
 * PNG and JPEG encoders share one sample formula, which lets a test vary size, channels, depth and
 * margin without more fixtures. Tests share no mutable state, apart from the mismatch counter
 * inside the threaded one.
 */
#include "hashing/algos/phash_hasher.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <jpeglib.h>  // after <cstdio>, which it needs for FILE

#include "hashing/imageio/source.h"

namespace vexo::hashing::algos {
namespace {

// Takes a path relative to tests/data, below the root that VEXO_SOURCE_DIR names.
std::string Fixture(const std::string& rel) {
  return std::string(VEXO_SOURCE_DIR) + "/tests/data/" + rel;
}

// Opens in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// vector instead of an error, so a wrong path shows up only in the caller's expectations.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Goes through the public Hash method, so the checks on the configuration and the turning of
// exceptions into errors are covered as well. The configuration is wrapped in a HasherConfig on
// the way, which is why one test can pass a foreign type there.
Result<HashOutcome> HashBytes(const std::vector<uint8_t>& bytes, const ImagePHashConfig& cfg = {},
                              const SourceTypeSet& generated = {}) {
  imageio::MemorySource src(bytes);
  return ImagePHash().Hash(src, cfg, generated);
}

Result<HashOutcome> HashFile(const std::string& path, const ImagePHashConfig& cfg = {},
                             const SourceTypeSet& generated = {}) {
  return HashBytes(ReadAll(path), cfg, generated);
}

// Keeps the order of the outcome: the flat hash first when there is one, then the layers as the
// walk met them. Comparing with a fixed list therefore checks order as well as content.
std::vector<std::string> Keys(const HashOutcome& o) {
  std::vector<std::string> keys;
  for (const auto& h : o.hashes) keys.push_back(h->SourceType);
  return keys;
}

TEST(ImagePHash, LayerWalkOfDocuments) {
  using V = std::vector<std::string>;
  const std::string flat = "image.phash.flat", layer = "image.phash.layer";
  ImagePHashConfig hidden;
  hidden.HashHiddenLayers = true;
  ImagePHashConfig no_layers;
  no_layers.NoGenerateLayerHashes = true;
  struct Case {
    std::string file;
    ImagePHashConfig cfg;
    V keys;
  };
  // gimp_tree: A, hidden B, folder F {C, D}, E (bottom first): the folder ends
  // the walk of its level, so E is never visited.
  // gen_lr16: Ramp, folder Outer {hidden folder Inner {Deep, 0x0 Empty}, Uni}, Top.
  const ImagePHashConfig defaults;
  // A hidden layer that is passed over takes no index. In gimp_tree this makes folder F number 1
  // by default, with C and D as 1.0 and 1.1; with hidden layers on, B takes 1 and F moves to 2. In
  // gen_lr16 the hidden folder Inner is skipped by default and Uni becomes 1.0; with hidden layers
  // on, Inner is 1.0, Deep is 1.0.0, and the walk ends there, before Uni and Top.
  const Case cases[] = {
      {"psd/gimp_tree.psd", defaults, V{flat, layer + ".0", layer + ".1.0", layer + ".1.1"}},
      {"psd/gimp_tree16.psd", defaults, V{flat, layer + ".0", layer + ".1.0", layer + ".1.1"}},
      {"psd/gimp_tree.psd", hidden, V{flat, layer + ".0", layer + ".1", layer + ".2.0", layer + ".2.1"}},
      {"psd/gen_lr16.psd", defaults, V{flat, layer + ".0", layer + ".1.0"}},
      {"psd/gen_lr16.psd", hidden, V{flat, layer + ".0", layer + ".1.0.0"}},
      {"psd/gimp_tree.psd", no_layers, V{flat}},
      {"psd/im_layers.psb", defaults, V{flat}},  // large documents: the flat hash only
      {"images/png_rgba8.png", defaults, V{flat}},
  };
  for (const auto& c : cases) {
    auto out = HashFile(Fixture(c.file), c.cfg);
    // Fatal, since the lines below dereference the result.
    ASSERT_TRUE(out.ok()) << c.file << ": " << out.error().Message();
    EXPECT_TRUE(out->handled);
    EXPECT_EQ(Keys(*out), c.keys) << c.file;
    for (const auto& h : out->hashes) {
      // Value is filled for the flat hash alone; a layer carries just Data. Comparing the two
      // conditions checks both directions at once.
      EXPECT_EQ(h->Value.empty(), h->SourceType != flat) << c.file << " " << h->SourceType;
      EXPECT_FALSE(h->Data.empty());
    }
  }
}

// Gives lowercase hex, two digits per byte, in the form of the digests in the golden table. Data
// is a binary blob, so the table holds its digest instead of the bytes.
std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: 0xf2 gives 'f' from the shift and then '2' from the mask.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Stored hashes come back years later as candidates: the same file must keep
// giving the same Value and Data bytes. A change here is a format break.
TEST(ImagePHash, GoldenHashesOfRealFiles) {
  // One expected hash of one file. A file with several hashes has a row for each, found by
  // source_type; value is empty for layers.
  struct Golden {
    std::string file;
    std::string source_type;
    std::string value;
    std::string data_sha256;
  };
  const Golden goldens[] = {
      {"golden/scene.png", "image.phash.flat", "ea16aa9615e65639d5d13ad52ad52ac4", "f27b95262cff14145a1c3224c6eccf12bbb1205b43919cbb9e9672d1b7830d3a"},
      {"golden/scene.jpg", "image.phash.flat", "ea16b1d615e2c639d5d13ad52ad52ac4", "2a0f8b1003a3d56277643190aaddb3c06af8879ee76e70167dae81b51243f7c9"},
      // On a larger white or transparent canvas: the very same bytes.
      {"golden/scene_on_white.png", "image.phash.flat", "ea16aa9615e65639d5d13ad52ad52ac4", "f27b95262cff14145a1c3224c6eccf12bbb1205b43919cbb9e9672d1b7830d3a"},
      {"golden/scene_alpha.png", "image.phash.flat", "d5eb516bc209e0c7d5e95569ea09a1c6", "2dd584c012d85a4cabbb97f6c418cab3307ff35869da80213b1b9dd1545f7f2a"},
      {"golden/scene_alpha_on_canvas.png", "image.phash.flat", "d5eb516bc209e0c7d5e95569ea09a1c6", "2dd584c012d85a4cabbb97f6c418cab3307ff35869da80213b1b9dd1545f7f2a"},
      // The merged picture of the document is scene_alpha itself.
      {"golden/scene_layers.psd", "image.phash.flat", "d5eb516bc209e0c7d5e95569ea09a1c6", "2dd584c012d85a4cabbb97f6c418cab3307ff35869da80213b1b9dd1545f7f2a"},
      {"golden/scene_layers.psd", "image.phash.layer.0", "", "f9c9830e55448813944e793d1b83575d9e17b3fdfe1a50fab1adef56326198c8"},
      {"golden/scene_layers.psd", "image.phash.layer.1", "", "552c36d93df27417b1eafb7a07280c6639fe59794428ce8b7084e691bf4964d0"},
      {"psd/gimp_ramp16.psd", "image.phash.flat", "c3fe03fc8b01fe02d5d13ad52ad52ac4", "6d38f3ac2ad1c3f5abca731718369d68ac813f13c0838a0e3dad0d5ffd1c2bae"},
      // Content at most two pixels thick: the blank picture.
      {"images/png_rgba8.png", "image.phash.flat", "00000000000000000000000000000000", "d35eac83075c95c9fe3dccb2b2d9bd7d824a97c56ab7a024b86d099c31050531"},
  };
  for (const auto& g : goldens) {
    auto out = HashFile(Fixture(g.file));
    ASSERT_TRUE(out.ok()) << g.file;
    // Points into out->hashes, so it is valid only within this round of the loop. It stays null
    // when the file gave no hash of that source type, which the fatal check below turns into a
    // clear failure.
    const HashPtr* found = nullptr;
    for (const auto& h : out->hashes) {
      if (h->SourceType == g.source_type) found = &h;
    }
    ASSERT_NE(found, nullptr) << g.file << " " << g.source_type;
    EXPECT_EQ((*found)->Value, g.value) << g.file << " " << g.source_type;
    EXPECT_EQ(Sha256Hex((*found)->Data), g.data_sha256) << g.file << " " << g.source_type;
  }
}

// Sample c (0 red, 1 green, 2 blue) of pixel (x, y) of an opaque test picture,
// in 16 bits: varied, and never near white except in a white margin of
// `margin` pixels.
uint16_t OpaqueSample(int x, int y, int c, int w, int h, int margin) {
  // With margin 0 no pixel meets this condition, and the whole picture is varied.
  if (x < margin || y < margin || x >= w - margin || y >= h - margin) return 65535;
  const int v[3] = {x * 2999 + y * 7, y * 4001 + x * 13, (x + y) * 1597};
  // The remainder is at most 49999 of 65535, about 76 percent of full scale, which keeps the
  // content apart from the white margin. For red at x = 20, y = 0: 59980 % 50000 = 9980.
  return static_cast<uint16_t>(v[c] % 50000);
}

// An opaque picture as a PNG file: `channels` 1 (gray), 3 (RGB) or 4 (RGBA,
// alpha at full scale), `depth` 8 or 16.
std::vector<uint8_t> EncodeOpaquePng(int w, int h, int channels, int depth, int margin) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point. The empty vector then returned is what
  // the test's check on c.file catches.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // Sends the encoded bytes to the vector instead of a FILE; libpng hands the pointer to out back
  // through png_get_io_ptr.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  const int type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                   : channels == 3 ? PNG_COLOR_TYPE_RGB
                                   : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, w, h, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are packed without padding: 130 pixels of 16-bit RGB take 130 * 3 * 2 = 780 bytes.
  std::vector<uint8_t> row(static_cast<size_t>(w) * channels * (depth / 8));
  for (int y = 0; y < h; ++y) {
    uint8_t* d = row.data();
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Channel 3 is alpha and always at full scale, which is what makes the picture opaque. A
        // gray picture uses the green formula for its single channel.
        const uint16_t v = c == 3 ? 65535 : OpaqueSample(x, y, channels == 1 ? 1 : c, w, h, margin);
        if (depth == 16) *d++ = static_cast<uint8_t>(v >> 8);  // big-endian samples
        *d++ = static_cast<uint8_t>(depth == 16 ? v : v >> 8);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An opaque picture as a baseline JPEG file, RGB with 4:2:0 or 4:4:4 chroma,
// or gray.
enum class Jpeg { k420, k444, kGray };
// Uses the same samples as the PNG encoder, cut to 8 bits. JPEG is lossy, so the decoded pixels
// only come near them; the test relies on the constant alpha, not on exact colours.
std::vector<uint8_t> EncodeOpaqueJpeg(int w, int h, Jpeg kind, int margin) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The standard handler ends the process on a fatal error, so this encoder has no error return of
  // its own.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the memory itself and may replace it as
  // the output grows. buf and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buf, &size);
  const int channels = kind == Jpeg::kGray ? 1 : 3;
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = channels;
  cinfo.in_color_space = kind == Jpeg::kGray ? JCS_GRAYSCALE : JCS_RGB;
  // Must follow in_color_space, from which the defaults are derived, and precede the quality and
  // sampling settings, which it would overwrite.
  jpeg_set_defaults(&cinfo);  // 4:2:0 for colour
  jpeg_set_quality(&cinfo, 90, TRUE);
  // Equal factors of 1 for all three components keep chroma at full resolution.
  if (kind == Jpeg::k444) {
    for (int i = 0; i < 3; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        row[static_cast<size_t>(x) * channels + c] =
            static_cast<uint8_t>(OpaqueSample(x, y, channels == 1 ? 1 : c, w, h, margin) >> 8);
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Copied after the finish call, which flushes the last bytes and sets size. The library leaves
  // freeing the buffer to the caller.
  std::vector<uint8_t> out(buf, buf + size);
  std::free(buf);
  jpeg_destroy_compress(&cinfo);
  return out;
}

// The alpha plane of every opaque picture is constant, so the alpha half of
// its Value is decided by the last bits of the cosines alone; the application
// has it stored as d5d13ad52ad52ac4 for all of them.
TEST(ImagePHash, AlphaHalfOfOpaquePicturesIsTheStoredOne) {
  ImagePHashConfig whole;  // the YCbCr path for JPEG, 16-bit resampling for PNG
  whole.NoCropToContent = true;
  whole.BlurSigma = 0;
  const ImagePHashConfig defaults;
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    ImagePHashConfig cfg;
  };
  const Case cases[] = {
      {"png rgb8 64x64", EncodeOpaquePng(64, 64, 3, 8, 0), defaults},
      {"png rgba8 37x23", EncodeOpaquePng(37, 23, 4, 8, 0), defaults},
      {"png gray8 300x200 white margin", EncodeOpaquePng(300, 200, 1, 8, 20), defaults},
      {"png rgb16 130x97", EncodeOpaquePng(130, 97, 3, 16, 0), defaults},
      {"png rgba16 65x640 white margin", EncodeOpaquePng(65, 640, 4, 16, 5), defaults},
      {"png rgb16 130x97 whole", EncodeOpaquePng(130, 97, 3, 16, 0), whole},
      {"jpeg 4:2:0 320x240", EncodeOpaqueJpeg(320, 240, Jpeg::k420, 0), defaults},
      {"jpeg 4:4:4 64x64", EncodeOpaqueJpeg(64, 64, Jpeg::k444, 0), defaults},
      {"jpeg gray 99x31 white margin", EncodeOpaqueJpeg(99, 31, Jpeg::kGray, 3), defaults},
      {"jpeg 4:2:0 1000x750 whole", EncodeOpaqueJpeg(1000, 750, Jpeg::k420, 0), whole},
  };
  for (const auto& c : cases) {
    // An encoder failure is reported as such, before it could look like a decoding problem.
    ASSERT_FALSE(c.file.empty()) << c.name;
    auto out = HashBytes(c.file, c.cfg);
    ASSERT_TRUE(out.ok()) << c.name;
    ASSERT_TRUE(out->handled) << c.name;
    // Only PSD files go on to the layer walk, so a PNG or JPEG has the flat hash and nothing else.
    ASSERT_EQ(out->hashes.size(), 1u) << c.name;
    const std::string& value = out->hashes[0]->Value;
    // The Value is 32 hex digits and its second 16 are the alpha half. The length is checked first
    // because substr throws when its start lies past the end.
    ASSERT_EQ(value.size(), 32u) << c.name;
    EXPECT_EQ(value.substr(16), "d5d13ad52ad52ac4") << c.name << ": " << value;
  }
}

// Joins hashing and matching: the hashes of scene.png are the reference, and four other files
// stand as candidates under ids 1 to 4.
TEST(ImagePHash, ReencodedAndReframedPicturesMatchTheirOriginal) {
  auto file = HashFile(Fixture("golden/scene.png"));
  ASSERT_TRUE(file.ok());
  HashCheck check;
  for (auto [id, path] : {std::pair<Id, const char*>{1, "golden/scene.jpg"},
                          {2, "golden/scene_on_white.png"},
                          {3, "psd/gimp_ramp16.psd"},
                          {4, "golden/scene_alpha.png"}}) {
    auto c = HashFile(Fixture(path));
    ASSERT_TRUE(c.ok());
    check.PotentialMatches[id] = c->hashes;
  }
  const ImagePHash hasher;
  auto closest = hasher.CheckAll(file->hashes, check, ImagePHashConfig{});
  ASSERT_TRUE(closest.ok());
  EXPECT_EQ(*closest, std::vector<Id>{2});  // distance 0 beats the re-encoded copy
  // The default limit is strict: a re-encoded copy, whose compression noise
  // also widens the content by a few pixels, needs a wider one.
  check.PotentialMatches.erase(2);
  auto strict = hasher.CheckAll(file->hashes, check, ImagePHashConfig{});
  ASSERT_TRUE(strict.ok());
  EXPECT_TRUE(strict->empty());
  ImagePHashConfig lenient;
  // Wide enough to admit the JPEG copy. CheckAll returns just the closest candidates, so ids 3 and
  // 4 need not be outside this limit; they only have to lie farther away than id 1.
  lenient.MaxDistance = 100000;
  auto next = hasher.CheckAll(file->hashes, check, lenient);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, std::vector<Id>{1});
}

// Skipping applies to the flat hash and to single layers alike, by full source type. The file
// still counts as handled, because it was decoded and walked even though some hashes were left
// out.
TEST(ImagePHash, GeneratedSourceTypesAreSkipped) {
  auto out = HashFile(Fixture("psd/gimp_tree.psd"), {},
                      {"image.phash.flat", "image.phash.layer.1.0"});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->handled);
  // The skipped key still takes its index.
  EXPECT_EQ(Keys(*out), (std::vector<std::string>{"image.phash.layer.0", "image.phash.layer.1.1"}));
}

// Bytes that cannot be decoded are not an error: the outcome is ok, unhandled and empty, whether
// the file is a damaged picture or a shell script.
TEST(ImagePHash, NonPicturesAreNotHandled) {
  for (const char* f : {"images/png_truncated.png", "images/png_garbage.png", "psd/make_fixtures.sh"}) {
    auto out = HashFile(Fixture(f));
    ASSERT_TRUE(out.ok()) << f;
    EXPECT_FALSE(out->handled) << f;
    EXPECT_TRUE(out->hashes.empty());
  }
  // A real picture is needed here. The type of the configuration is looked at only after decoding
  // succeeds, so undecodable bytes would come back as unhandled instead of failing.
  std::vector<uint8_t> bytes = ReadAll(Fixture("images/png_rgba8.png"));
  imageio::MemorySource src(bytes);
  auto bad = ImagePHash().Hash(src, std::string("not a config"), {});
  ASSERT_FALSE(bad.ok());
  // Checks only the start of the message; the type name after it varies between standard
  // libraries.
  EXPECT_EQ(bad.error().Message().rfind("invalid config type for PHash: ", 0), 0u);
}

// Hashes each file once on a single thread for reference, then repeats the work on eight threads
// and expects identical Value and Data. State shared between calls that leaks into a result would
// show up as a mismatch.
TEST(ImagePHash, ConcurrentHashingGivesTheSameBytes) {
  const std::vector<std::string> files = {"images/png_rgba8.png", "images/jpeg_rgb.jpg",
                                          "psd/gimp_tree.psd", "images/tiff_rgba_be.tif"};
  std::vector<HashList> expected;
  for (const auto& f : files) {
    auto out = HashFile(Fixture(f));
    ASSERT_TRUE(out.ok());
    expected.push_back(out->hashes);
  }
  std::vector<std::thread> threads;
  // The threads only count differences; the one expectation runs on the main thread after they
  // have ended.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and, apart from the counter, only read.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Staggers the files: thread 0 takes 0, 1, 2, 3, 0 and thread 1 takes 1, 2, 3, 0, 1, so
        // different formats are decoded side by side.
        size_t i = (t + round) % files.size();
        auto out = HashFile(Fixture(files[i]));
        // Equal sizes are required before the loop below may index both lists with j.
        if (!out.ok() || out->hashes.size() != expected[i].size()) {
          mismatches++;
          continue;
        }
        for (size_t j = 0; j < expected[i].size(); ++j) {
          if (out->hashes[j]->Value != expected[i][j]->Value ||
              out->hashes[j]->Data != expected[i][j]->Data) {
            mismatches++;
          }
        }
      }
    });
  }
  // Joining comes before the counter is read and before the captured locals go out of scope;
  // destroying a running std::thread would end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vexo::hashing::algos
