/*
 * Checks picture decoding, format sniffing and PNG writing against fixture files and byte strings
 * built in the tests. Most inputs go through DecodeBytes, which wraps them in a MemorySource and
 * calls Decode; Samples and ExpectPixel then compare raw pixel values with known ones or with a
 * formula. The global operator new is replaced for the whole test program, but records sizes only
 * while a size cap case is being decoded. Damaged, cut and altered inputs go the same way, some
 * needing an error and others only a return. The encoder tests write into a fresh temporary
 * directory and read the result back through the decoder.
 */
#include "hashing/imageio/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "hashing/imageio/limits.h"

// The largest block asked of operator new while `tracking` is set, to show
// that a refused size claim never reached the allocator. The replacement pair
// is malloc/free on both sides, which GCC cannot see through once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> tracking{false};
std::atomic<size_t> largest{0};
}  // namespace

// Raises `largest` to n without a lock: a failed exchange reloads `seen`, so the loop ends once
// the stored value is at least n. A request for zero bytes asks malloc for one, because malloc(0)
// may return null and operator new may not.
void* operator new(size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vexo::imageio {
namespace {

namespace fs = std::filesystem;

// VEXO_SOURCE_DIR has to be defined by the build as a string literal. An empty name gives the
// fixture directory itself, which the prefix test uses to list it.
fs::path Fixture(const std::string& name) {
  return fs::path(VEXO_SOURCE_DIR) / "tests/data/images" / name;
}

// A file that cannot be opened gives an empty vector, so a missing fixture shows up as a decode
// failure and not as a read error here.
std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Result<DecodedImage> DecodeBytes(const std::vector<uint8_t>& bytes) {
  MemorySource src(bytes);
  return Decode(src);
}

// Raw samples of a pixel: 8-bit values for 8-bit layouts, 16-bit for kNRGBA16.
std::array<int, 4> Samples(const Image& img, int x, int y) {
  std::array<int, 4> out{};
  if (img.format() == PixelFormat::kNRGBA16) {
    uint16_t s[4];
    // Each 16-bit pixel takes 8 bytes, so x = 2 starts at byte 16 of the row. x counts from the
    // start of the row, not from the left edge of the picture's bounds.
    std::memcpy(s, img.Row(y) + 8 * x, sizeof s);
    for (int i = 0; i < 4; ++i) out[i] = s[i];
  } else {
    for (int i = 0; i < 4; ++i) out[i] = img.Row(y)[4 * x + i];
  }
  return out;
}

// Uses EXPECT, so one wrong channel does not hide the others. A tolerance of 0 demands exact
// equality.
void ExpectPixel(const Image& img, int x, int y, std::array<int, 4> want, int tolerance) {
  std::array<int, 4> got = Samples(img, x, y);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance)
        << "pixel (" << x << "," << y << ") channel " << i << " is " << got[i];
  }
}

// The samples are on the scale of the decoded layout: opaque alpha is 255 in an 8-bit case and
// 0xffff in a kNRGBA16 case.
struct PixelCase {
  int x, y;
  std::array<int, 4> rgba;
};

// One fixture file with the format name, layout, size and pixels expected of it. `pixels` may list
// only part of the picture, and `tolerance` applies to each channel on its own.
struct FixtureCase {
  const char* file;
  const char* format;
  PixelFormat layout;
  int width, height;
  int tolerance;
  std::vector<PixelCase> pixels;
};

// These are 8-bit values, so 16-bit cases spell out their own. kClear expects zero colour as well
// as zero alpha, while png_palette_trns.png has a pixel that keeps its blue at alpha 0.
const std::array<int, 4> kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255}, kClear{0, 0, 0, 0};

// The 4x2 picture several fixtures hold.
const std::vector<PixelCase> kQuad = {{0, 0, kRed},
                                      {1, 0, kGreen},
                                      {2, 0, kBlue},
                                      {3, 0, kWhite},
                                      {0, 1, kBlack},
                                      {1, 1, {128, 128, 128, 255}},
                                      {2, 1, {255, 0, 0, 128}},
                                      {3, 1, kClear}};

// The 3 x 2 opaque pattern of the formats without transparency.
const std::vector<PixelCase> kOpaqueSix = {{0, 0, kRed},   {1, 0, kGreen}, {2, 0, kBlue},
                                           {0, 1, kWhite}, {1, 1, kBlack}, {2, 1, {10, 20, 30, 255}}};

class FixtureTest : public testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTest, DecodesKnownPixels) {
  const FixtureCase& c = GetParam();
  auto r = DecodeBytes(ReadBytes(Fixture(c.file)));
  // Ends the test before r is dereferenced, since a failed result has no picture to look at.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->format, c.format);
  const Image& img = r->image;
  EXPECT_EQ(img.format(), c.layout);
  EXPECT_EQ(img.bounds(), (Rect{0, 0, c.width, c.height}));
  for (const PixelCase& p : c.pixels) ExpectPixel(img, p.x, p.y, p.rgba, c.tolerance);
}

// JPEG's transform and colour conversion round, so samples may be off by this much: an expected
// 200 accepts 198 to 202.
const int kLossy = 2;

INSTANTIATE_TEST_SUITE_P(
    Formats, FixtureTest,
    testing::Values(
        FixtureCase{"png_rgba8.png", "png", PixelFormat::kNRGBA8, 4, 2, 0, kQuad},
        FixtureCase{"png_gray.png",
                    "png",
                    PixelFormat::kNRGBA8,
                    4,
                    1,
                    0,
                    {{0, 0, kBlack},
                     {1, 0, {85, 85, 85, 255}},
                     {2, 0, {170, 170, 170, 255}},
                     {3, 0, kWhite}}},
        FixtureCase{"png_gray1.png",
                    "png",
                    PixelFormat::kNRGBA8,
                    8,
                    1,
                    0,
                    {{0, 0, kWhite}, {1, 0, kBlack}, {6, 0, kWhite}, {7, 0, kBlack}}},
        FixtureCase{"png_gray_alpha.png",
                    "png",
                    PixelFormat::kNRGBA8,
                    2,
                    1,
                    0,
                    {{0, 0, {50, 50, 50, 255}}, {1, 0, {200, 200, 200, 100}}}},
        FixtureCase{"png_palette_trns.png",
                    "png",
                    PixelFormat::kNRGBA8,
                    3,
                    1,
                    0,
                    {{0, 0, kRed}, {1, 0, {0, 255, 0, 128}}, {2, 0, {0, 0, 255, 0}}}},
        FixtureCase{
            "png_gray16.png",
            "png",
            PixelFormat::kNRGBA16,
            2,
            1,
            0,
            {{0, 0, {0x1234, 0x1234, 0x1234, 0xffff}}, {1, 0, {0xfedc, 0xfedc, 0xfedc, 0xffff}}}},
        FixtureCase{"png_rgba16.png",
                    "png",
                    PixelFormat::kNRGBA16,
                    2,
                    1,
                    0,
                    {{0, 0, {65535, 0, 4660, 65535}}, {1, 0, {1000, 2000, 3000, 32768}}}},
        FixtureCase{"jpeg_rgb.jpg",
                    "jpeg",
                    PixelFormat::kNRGBA8,
                    16,
                    8,
                    kLossy,
                    {{0, 0, {200, 30, 40, 255}},
                     {7, 7, {200, 30, 40, 255}},
                     {8, 0, {20, 90, 220, 255}},
                     {15, 7, {20, 90, 220, 255}}}},
        FixtureCase{"jpeg_progressive.jpg",
                    "jpeg",
                    PixelFormat::kNRGBA8,
                    16,
                    8,
                    kLossy,
                    {{3, 3, {200, 30, 40, 255}}, {12, 3, {20, 90, 220, 255}}}},
        FixtureCase{"jpeg_gray.jpg",
                    "jpeg",
                    PixelFormat::kNRGBA8,
                    16,
                    8,
                    kLossy,
                    {{0, 0, {60, 60, 60, 255}}, {15, 7, {190, 190, 190, 255}}}},
        FixtureCase{"jpeg_cmyk.jpg",
                    "jpeg",
                    PixelFormat::kNRGBA8,
                    16,
                    8,
                    kLossy,
                    {{2, 2, kRed}, {12, 5, {127, 127, 127, 255}}}},
        FixtureCase{"gif_transparent.gif",
                    "gif",
                    PixelFormat::kNRGBA8,
                    3,
                    2,
                    0,
                    {{0, 0, kRed},
                     {1, 0, kClear},
                     {2, 0, kBlue},
                     {0, 1, kBlue},
                     {1, 1, kClear},
                     {2, 1, kRed}}},
        // A 3x2 frame at (2, 2) on a 4x3 screen: only two of its pixels show.
        FixtureCase{"gif_offset.gif",
                    "gif",
                    PixelFormat::kNRGBA8,
                    4,
                    3,
                    0,
                    {{0, 0, kClear}, {3, 1, kClear}, {1, 2, kClear}, {2, 2, kRed}, {3, 2, kGreen}}},
        FixtureCase{"bmp_24.bmp",
                    "bmp",
                    PixelFormat::kNRGBA8,
                    3,
                    2,
                    0,
                    kOpaqueSix},
        FixtureCase{"bmp_32.bmp", "bmp", PixelFormat::kNRGBA8, 4, 2, 0, kQuad},
        FixtureCase{"bmp_1.bmp",
                    "bmp",
                    PixelFormat::kNRGBA8,
                    8,
                    1,
                    0,
                    {{0, 0, kWhite}, {1, 0, kBlack}, {6, 0, kWhite}, {7, 0, kBlack}}},
        FixtureCase{"tiff_rgb_le.tif",
                    "tiff",
                    PixelFormat::kNRGBA8,
                    3,
                    2,
                    0,
                    kOpaqueSix},
        FixtureCase{"tiff_rgba_be.tif", "tiff", PixelFormat::kNRGBA8, 4, 2, 0, kQuad},
        // Stored premultiplied; comes out straight.
        FixtureCase{"tiff_assoc.tif", "tiff", PixelFormat::kNRGBA8, 4, 2, 0, kQuad},
        FixtureCase{
            "tiff_gray16_le.tif",
            "tiff",
            PixelFormat::kNRGBA16,
            2,
            1,
            0,
            {{0, 0, {0x1234, 0x1234, 0x1234, 0xffff}}, {1, 0, {0xfedc, 0xfedc, 0xfedc, 0xffff}}}},
        FixtureCase{"tiff_palette.tif",
                    "tiff",
                    PixelFormat::kNRGBA8,
                    3,
                    1,
                    0,
                    {{0, 0, kRed}, {1, 0, kGreen}, {2, 0, kBlue}}},
        FixtureCase{"tiff_cmyk.tif",
                    "tiff",
                    PixelFormat::kNRGBA8,
                    2,
                    1,
                    0,
                    {{0, 0, kRed}, {1, 0, {127, 127, 127, 255}}}}),
    [](const testing::TestParamInfo<FixtureCase>& info) {
      // Test names may hold only letters, digits and underscores, and must be unique within the
      // suite. "png_rgba8.png" becomes "png_rgba8_png", so listing the same file twice would
      // clash.
      std::string n = info.param.file;
      for (char& ch : n) {
        // The cast is needed because isalnum is undefined for negative values other than EOF, and
        // char may be signed.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// Pictures whose every pixel follows a formula: interlacing and tiling put
// pixels in the right place only if every pass and tile is mapped right.
TEST(DecodeTest, InterlacedPngPattern) {
  auto r = DecodeBytes(ReadBytes(Fixture("png_interlaced.png")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // PNG interlacing works in 8 x 8 blocks, so a side of 9 leaves partial blocks at the right and
  // bottom, where the passes have uneven sizes.
  ASSERT_EQ(r->image.bounds(), (Rect{0, 0, 9, 9}));
  // At the far corner, x = y = 8, the formula gives 224, 224 and 255 - 14 * 16 = 31, so the
  // channels stay within a byte. Red alone tells the column and green the row.
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x)
      ExpectPixel(r->image, x, y, {28 * x, 28 * y, 255 - 14 * (x + y), 255}, 0);
  }
}

TEST(DecodeTest, TiledSixteenBitTiffPattern) {
  auto r = DecodeBytes(ReadBytes(Fixture("tiff_tiled16_be.tif")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->image.format(), PixelFormat::kNRGBA16);
  // TIFF tile sides are multiples of 16, so 20 x 20 cannot be covered without tiles that reach
  // past the edge, and their padding must be dropped.
  ASSERT_EQ(r->image.bounds(), (Rect{0, 0, 20, 20}));
  // At x = y = 19 the samples are 57000, 57000 and 65535 - 36100 = 29435, all within 16 bits. A
  // larger picture would need smaller factors.
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      ExpectPixel(r->image, x, y, {3000 * x, 3000 * y, 65535 - 100 * x * y, 65535}, 0);
    }
  }
}

TEST(DecodeTest, InterlacedGifRows) {
  auto r = DecodeBytes(ReadBytes(Fixture("gif_interlaced.gif")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->image.bounds(), (Rect{0, 0, 16, 20}));
  const std::array<int, 4> colours[] = {kRed, kGreen, kBlue, kWhite};
  // Colours repeat every four rows, while the first interlace pass stores rows 0, 8 and 16, all
  // red. Rows kept in stored order would put red in row 1, where green is expected. Columns 0 and
  // 15 check both ends of each row.
  for (int y = 0; y < 20; ++y) {
    ExpectPixel(r->image, 0, y, colours[y % 4], 0);
    ExpectPixel(r->image, 15, y, colours[y % 4], 0);
  }
}

TEST(DecodeTest, FileSourceMatchesMemorySource) {
  fs::path p = Fixture("tiff_tiled16_be.tif");
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto file = FileSource::FromFd(fd);
  ASSERT_TRUE(file.ok());
  auto from_file = Decode(*file);
  // The descriptor stays open until Decode has returned, because the source reads through it
  // during the decode.
  close(fd);
  auto from_memory = DecodeBytes(ReadBytes(p));
  ASSERT_TRUE(from_file.ok() && from_memory.ok());
  // The sizes must agree before the memcmp below, which takes its length from one picture and
  // reads that many bytes from both.
  ASSERT_EQ(from_file->image.SizeBytes(), from_memory->image.SizeBytes());
  EXPECT_EQ(
      std::memcmp(from_file->image.data(), from_memory->image.data(), from_file->image.SizeBytes()),
      0);
}

TEST(DecodeTest, SniffFormat) {
  struct Case {
    std::string head;
    std::string_view want;
  };
  // Heads with a zero byte inside pass their length explicitly, since a string built from a plain
  // literal ends at the first zero: "MM\0*" would arrive as "MM". Near misses sit beside the
  // matches to show that the whole signature counts.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
      {std::string("\x89PNG\r\n\x1a", 7), ""},
      {"\xff\xd8\xff\xe0", "jpeg"},
      {"\xff\xd8\x00", ""},
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {"GIF88a", ""},
      {"BMxxxx", "bmp"},
      {std::string("II*\0", 4), "tiff"},
      {std::string("MM\0*", 4), "tiff"},
      {std::string("II\0*", 4), ""},
      {std::string("8BPS\0\1", 6), "psd"},
      {std::string("8BPS\0\2", 6), "psb"},
      {std::string("8BPS\0\3", 6), ""},
      {"8BPS", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size());
    // The head is printed through PrintToString so that unprintable bytes come out escaped in a
    // failure message.
    EXPECT_EQ(SniffFormat(head), c.want) << testing::PrintToString(c.head);
  }
  // Five bytes are fewer than kSniffBytes, so a short input of no known format must also end in an
  // error.
  EXPECT_FALSE(DecodeBytes({'h', 'e', 'l', 'l', 'o'}).ok());
}

// A PNG with a valid IHDR of the given size and an empty picture after it.
std::vector<uint8_t> PngHeader(uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t colour = 6) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // PNG integers are big-endian: 100000 is 0x000186a0 and goes out as 00, 01, 86, a0.
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    put32(static_cast<uint32_t>(data.size()));
    // The length field counts only the data, and the checksum covers the type and the data but not
    // the length. `start` is therefore taken after the length has been written.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(
        static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
  };
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return out;
}

// Size claims are refused from the header, before any buffer for them exists.
TEST(DecodeTest, SizeCapsRefuseBeforeAllocating) {
  std::vector<uint8_t> jpeg_big = ReadBytes(Fixture("jpeg_rgb.jpg"));
  // SOF0 carries height then width, big-endian, five bytes after its marker.
  for (size_t i = 0; i + 8 < jpeg_big.size(); ++i) {
    // The loop bound of i + 8 keeps all four writes inside the file. 16000 x 16000 is 256000000
    // pixels, just under the area cap, so the refusal has to come from comparing the claim with
    // the amount of data.
    if (jpeg_big[i] == 0xff && jpeg_big[i + 1] == 0xc0) {
      jpeg_big[i + 5] = 0x3e, jpeg_big[i + 6] = 0x80;  // 16000
      jpeg_big[i + 7] = 0x3e, jpeg_big[i + 8] = 0x80;
      break;
    }
  }
  std::vector<uint8_t> gif_big = ReadBytes(Fixture("gif_transparent.gif"));
  gif_big[6] = gif_big[7] = gif_big[8] = gif_big[9] = 0xff;  // 65535 x 65535 screen
  std::vector<uint8_t> bmp_big = ReadBytes(Fixture("bmp_24.bmp"));
  // BMP fields are little-endian, so 0x20 then 0x4e reads as 0x4e20.
  bmp_big[18] = 0x20, bmp_big[19] = 0x4e;  // 20000 wide, rows missing from the file

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Each case aims at one check. 100000 x 100000 keeps both sides under 131072 and fails on area
  // alone; 200000 x 1 has a tiny area and fails on width; 1 x 131073 is one row too tall. 16384 x
  // 16384 is exactly 268435456 pixels, so it passes the caps and must fail on the data size. The
  // message is checked so that a refusal for another reason does not count.
  const Case cases[] = {
      {"png area", PngHeader(100000, 100000), "exceeds the limit of 268435456 pixels"},
      {"png width", PngHeader(200000, 1), "width 200000 exceeds the limit of 131072"},
      {"png height", PngHeader(1, 131073), "height 131073 exceeds the limit of 131072"},
      {"png empty", PngHeader(0, 5), "is empty"},
      // Within the caps, but deflate cannot make 1 GiB out of a few bytes.
      {"png bomb", PngHeader(16384, 16384), "bytes of data can hold"},
      {"png 1-bit bomb", PngHeader(100000, 2000, 1, 0), "bytes of data can hold"},
      {"jpeg bomb", jpeg_big, "bytes of data can hold"},
      {"gif area", gif_big, "exceeds the limit of 268435456 pixels"},
      {"bmp rows missing", bmp_big, "truncated"},
  };
  for (const Case& c : cases) {
    largest = 0;
    // Tracking covers only the decode. It is switched off before the assertions, whose messages
    // allocate memory of their own.
    tracking = true;
    auto r = DecodeBytes(c.bytes);
    tracking = false;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << r.error().Message();
    // Small working buffers fit under 1 MiB, while a request of 1 GiB for the 16384 x 16384
    // picture would show at once.
    EXPECT_LT(largest.load(), size_t{1} << 20) << c.name;
  }
}

TEST(DecodeTest, DamagedFilesFail) {
  for (const char* name : {"png_truncated.png", "png_garbage.png", "jpeg_truncated.jpg"}) {
    auto r = DecodeBytes(ReadBytes(Fixture(name)));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_FALSE(r.error().Message().empty()) << name;
  }
}

// Every prefix of every fixture, and a flipped byte at every offset, decodes
// or fails cleanly; crashes, hangs and leaks show under the sanitizers.
TEST(DecodeTest, EveryPrefixAndFlippedByteIsHandled) {
  for (const auto& entry : fs::directory_iterator(Fixture(""))) {
    // Skips the "regress" directory, which has its own test, and shell scripts lying beside the
    // pictures.
    if (!entry.is_regular_file() || entry.path().extension() == ".sh") continue;
    std::vector<uint8_t> bytes = ReadBytes(entry.path());
    // Each byte of a fixture costs two decodes and two copies, so the time grows roughly with the
    // square of the file size. Keep fixtures small.
    for (size_t n = 0; n < bytes.size(); ++n) {
      std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
      (void)DecodeBytes(prefix);
      std::vector<uint8_t> flipped = bytes;
      // A nonzero mask changes the byte whatever it held. The copy is fresh each round, so exactly
      // one byte differs from the fixture.
      flipped[n] ^= 0xa5;
      (void)DecodeBytes(flipped);
    }
  }
}

TEST(DecodeTest, RegressionInputsAreHandled) {
  fs::path dir = Fixture("regress");
  // The directory is optional, and directory_iterator would throw if it were absent.
  if (!fs::exists(dir)) GTEST_SKIP() << "no regression inputs";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) (void)DecodeBytes(ReadBytes(entry.path()));
  }
}

class EncodeTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/vexo_encode_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EncodeTest, RoundTripsEveryLayout) {
  // Layers keep their canvas position in the bounds; the file holds the pixels.
  Image n8(PixelFormat::kNRGBA8, Rect{5, 7, 8, 9});
  Image n16(PixelFormat::kNRGBA16, Rect{0, 0, 3, 2});
  Image p8(PixelFormat::kRGBA8, Rect{0, 0, 3, 2});
  // The cast wraps the product to a byte, so alpha varies along with the colours and includes
  // partly transparent pixels.
  for (size_t i = 0; i < n8.SizeBytes(); ++i) n8.data()[i] = static_cast<uint8_t>(i * 37);
  for (size_t i = 0; i < n16.SizeBytes() / 2; ++i) {
    // Sample 1 is 4100, or 0x1004, which byte-swapped would read 0x0410, so a mix-up of byte order
    // shows.
    uint16_t v = static_cast<uint16_t>(i * 4099 + 1);
    std::memcpy(n16.data() + 2 * i, &v, 2);
  }
  // No colour exceeds its alpha, as premultiplied data requires. With the rounding of
  // UnpremultiplyRow the first pixel's 100 becomes (100 * 255 + 100) / 200 = 128. Alphas of 0, 4,
  // 128 and 255 cover the edge cases.
  const uint8_t premultiplied[] = {100, 50, 25, 200, 0, 0, 0, 0, 10,  20, 30, 255,
                                   64,  64, 64, 128, 1, 2, 3, 4, 255, 0,  0,  255};
  std::memcpy(p8.data(), premultiplied, sizeof premultiplied);

  for (const Image* img : {&n8, &n16, &p8}) {
    std::string path = dir_ / "out.png";
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the write
    // succeeded.
    ASSERT_FALSE(EncodePngFile(*img, path));
    auto r = DecodeBytes(ReadBytes(path));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Image& back = r->image;
    ASSERT_EQ(back.Width(), img->Width());
    ASSERT_EQ(back.Height(), img->Height());
    for (int y = 0; y < img->Height(); ++y) {
      for (int x = 0; x < img->Width(); ++x) {
        // AtN8 takes canvas coordinates: file pixel (0, 0) of n8 is (5, 7) in the original.
        // Samples counts from the row start, so the 16-bit branch takes the origin off again.
        int sx = img->bounds().x0 + x, sy = img->bounds().y0 + y;
        if (img->format() == PixelFormat::kNRGBA16) {
          EXPECT_EQ(Samples(back, x, y),
                    Samples(*img, sx - img->bounds().x0, sy - img->bounds().y0));
        } else {
          // Goes through AtN8 because the raw bytes of p8 are premultiplied and those read back
          // are not.
          EXPECT_EQ(back.AtN8(x, y), img->AtN8(sx, sy)) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(EncodeTest, FileModeAndFailures) {
  Image img(PixelFormat::kNRGBA8, Rect{0, 0, 1, 1});
  std::memset(img.data(), 0xff, 4);
  // The umask is fixed so that the expected mode does not depend on who runs the test: 0666
  // without 022 is 0644. It applies to the whole process, so it is restored before an assertion
  // can leave the function.
  mode_t old = umask(022);
  std::string path = dir_ / "mode.png";
  Error e = EncodePngFile(img, path);
  umask(old);
  ASSERT_FALSE(e) << e.Message();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Rewriting truncates: a smaller picture leaves no tail of the larger one.
  Image big(PixelFormat::kNRGBA8, Rect{0, 0, 64, 64});
  for (size_t i = 0; i < big.SizeBytes(); ++i) big.data()[i] = static_cast<uint8_t>(i * 131);
  ASSERT_FALSE(EncodePngFile(big, path));
  ASSERT_FALSE(EncodePngFile(img, path));
  auto again = DecodeBytes(ReadBytes(path));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->image.Width(), 1);

  // Both calls must report an error: the first has no parent directory to write into, the second
  // has no pixels.
  EXPECT_TRUE(EncodePngFile(img, (dir_ / "missing" / "x.png").string()));
  EXPECT_TRUE(EncodePngFile(Image(), (dir_ / "empty.png").string()));
}

}  // namespace
}  // namespace vexo::imageio
