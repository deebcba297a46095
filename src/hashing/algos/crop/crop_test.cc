/*
 * Checks the content search against known rectangles and against a plain scan of every pixel.
 * Images are filled with a background that does not count as content, then given a few pixels that
 * may. The same picture is built in several pixel layouts and searched with several worker counts,
 * since neither may change the answer: one worker scans in the caller, more go through the
 * parallel search.
 */
#include "hashing/algos/crop/crop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vexo::hashing::crop {
namespace {

using imageio::Image;
using imageio::NRGBA8;
using imageio::PixelFormat;
using imageio::Rect;
using imageio::RGBA64;

// In 8-bit terms alpha 15 (0x0f0f) is still transparent and 16 (0x1010) is not; a channel of 239
// (0xefef) still counts as content, 240 (0xf0f0) as white.
constexpr uint16_t kMinAlpha = 0x0fff;
constexpr uint16_t kMaxWhite = 0xf000;

const PixelFormat kFormats[] = {PixelFormat::kNRGBA8, PixelFormat::kNRGBA16, PixelFormat::kRGBA8};

std::string FormatName(PixelFormat f) {
  switch (f) {
    case PixelFormat::kNRGBA8:
      return "NRGBA8";
    case PixelFormat::kNRGBA16:
      return "NRGBA16";
    case PixelFormat::kRGBA8:
      return "RGBA8";
  }
  return "?";
}

// Stores an 8-bit colour in the image's own layout.
void Set(Image& img, int x, int y, NRGBA8 c) {
  uint8_t* p =
      img.Row(y) + static_cast<size_t>(x - img.bounds().x0) * Image::BytesPerPixel(img.format());
  switch (img.format()) {
    case PixelFormat::kNRGBA8:
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
      break;
    case PixelFormat::kNRGBA16: {
      // Multiplying by 0x101 repeats the byte, so 0x80 becomes 0x8080 and 255 becomes 0xffff, the
      // full range.
      uint16_t v[4] = {uint16_t(c.r * 0x101), uint16_t(c.g * 0x101), uint16_t(c.b * 0x101),
                       uint16_t(c.a * 0x101)};
      std::memcpy(p, v, sizeof v);
      break;
    }
    case PixelFormat::kRGBA8:
      // This layout holds premultiplied colour: 255 at alpha 128 is stored as 128. The division
      // rounds down.
      p[0] = uint8_t(c.r * c.a / 255), p[1] = uint8_t(c.g * c.a / 255);
      p[2] = uint8_t(c.b * c.a / 255), p[3] = c.a;
      break;
  }
}

Image Filled(PixelFormat f, Rect bounds, NRGBA8 c) {
  Image img(f, bounds);
  for (int y = bounds.y0; y < bounds.y1; ++y) {
    for (int x = bounds.x0; x < bounds.x1; ++x) Set(img, x, y, c);
  }
  return img;
}

// Every pixel looked at, through the generic accessor.
Rect ReferenceBounds(const Image& img, uint16_t minAlpha, uint16_t maxWhite) {
  Rect r;
  // The first hit must replace the empty rectangle; merging with it would stretch the result to
  // the origin.
  bool any = false;
  const Rect& b = img.bounds();
  for (int y = b.y0; y < b.y1; ++y) {
    for (int x = b.x0; x < b.x1; ++x) {
      RGBA64 c = img.At16(x, y);
      // The exact negation of the content rule: alpha equal to the limit is skipped, and white
      // needs all three channels above theirs.
      if (c.a <= minAlpha || (c.r > maxWhite && c.g > maxWhite && c.b > maxWhite)) continue;
      if (!any) {
        r = Rect{x, y, x + 1, y + 1};
        any = true;
      }
      r = Rect{std::min(r.x0, x), std::min(r.y0, y), std::max(r.x1, x + 1), std::max(r.y1, y + 1)};
    }
  }
  return r;
}

const NRGBA8 kClear{0, 0, 0, 0};
const NRGBA8 kWhite{255, 255, 255, 255};
const NRGBA8 kInk{20, 30, 40, 255};

TEST(FindContent, NothingToFind) {
  for (PixelFormat f : kFormats) {
    SCOPED_TRACE(FormatName(f));
    for (int workers : {1, 4}) {
      // Each background fails for its own reason: no alpha, alpha just under the limit despite a
      // dark colour, pure white, and near-white whose lowest channel, 250, widens to 0xfafa.
      for (NRGBA8 bg : {kClear, NRGBA8{10, 10, 10, 15}, kWhite, NRGBA8{250, 255, 250, 255}}) {
        Image img = Filled(f, Rect{3, 4, 20, 13}, bg);
        EXPECT_EQ(FindContent(img, kMinAlpha, kMaxWhite, workers), Rect{});
      }
    }
  }
  EXPECT_EQ(FindContent(Image(), kMinAlpha, kMaxWhite), Rect{});
}

TEST(FindContent, SinglePixelAnywhere) {
  const int w = 9, h = 6;
  for (PixelFormat f : kFormats) {
    // Eight workers exceed the six rows, which exercises the cap of one worker per line.
    for (int workers : {1, 3, 8}) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          Image img = Filled(f, Rect{0, 0, w, h}, (x + y) % 2 ? kWhite : kClear);
          Set(img, x, y, kInk);
          ASSERT_EQ(FindContent(img, kMinAlpha, kMaxWhite, workers), (Rect{x, y, x + 1, y + 1}))
              << FormatName(f) << " workers " << workers << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(FindContent, ThresholdsAreInclusiveOnlyForWhite) {
  // Premultiplied 8-bit values widen exactly (v * 0x101), so the limits can be
  // hit on the dot: alpha 127 is 0x7f7f, channel 96 is 0x6060.
  constexpr uint16_t kAlpha = 0x7f7f;
  constexpr uint16_t kWhiteLimit = 0x6060;
  struct Case {
    const char* name;
    uint8_t r, g, b, a;  // premultiplied
    bool content;
  };
  // 127 and 96 land exactly on the limits: the alpha is rejected, the channel accepted. 97 widens
  // to 0x6161 and is white.
  const Case cases[] = {
      {"alpha at limit", 0, 0, 0, 127, false},
      {"alpha just above", 0, 0, 0, 128, true},
      {"one channel at white limit", 128, 96, 128, 128, true},
      {"all channels above white limit", 97, 97, 97, 128, false},
      {"blue just at limit", 255, 255, 96, 255, true},
  };
  for (const Case& c : cases) {
    Image img = Filled(PixelFormat::kRGBA8, Rect{0, 0, 3, 3}, kClear);
    // Pixel (1, 1), four bytes per pixel. The bytes are written directly because Set would
    // premultiply them again.
    uint8_t* p = img.Row(1) + 4;
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    Rect want = c.content ? Rect{1, 1, 2, 2} : Rect{};
    EXPECT_EQ(FindContent(img, kAlpha, kWhiteLimit, 1), want) << c.name;
    EXPECT_EQ(FindContent(img, kAlpha, kWhiteLimit, 2), want) << c.name;
  }
}

TEST(FindContent, HalfTransparentWhiteCountsByPremultipliedValues) {
  for (PixelFormat f : kFormats) {
    Image img = Filled(f, Rect{0, 0, 6, 6}, kWhite);
    // Before premultiplying, this pixel is as white as its background; only the reduced values
    // fall below kMaxWhite.
    Set(img, 4, 2, NRGBA8{255, 255, 255, 128});  // premultiplied 0x8080 each
    EXPECT_EQ(FindContent(img, kMinAlpha, kMaxWhite, 2), (Rect{4, 2, 5, 3})) << FormatName(f);
  }
}

TEST(FindContent, KeepsTheImagesOwnCoordinates) {
  Image img = Filled(PixelFormat::kNRGBA8, Rect{100, 50, 130, 70}, kClear);
  Set(img, 105, 58, kInk);
  // This speck fixes both the top and the right edge, the one before it the left and the next the
  // bottom, so every scan has to contribute.
  Set(img, 120, 52, kInk);
  Set(img, 111, 66, kInk);
  for (int workers : {1, 4}) {
    EXPECT_EQ(FindContent(img, kMinAlpha, kMaxWhite, workers), (Rect{105, 52, 121, 67}));
  }
}

TEST(FindContent, SameAsEveryPixelScanWhateverTheWorkers) {
  // A fixed seed repeats the same pictures on each run, so a reported iteration can be reproduced.
  std::mt19937 rng(20240521);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 300; ++iter) {
    PixelFormat f = kFormats[uni(0, 2)];
    // Every tenth picture may be up to 120 wide and, five iterations later, every tenth up to 120
    // high, giving long lines and many lines.
    int w = uni(1, iter % 10 == 0 ? 120 : 40);
    int h = uni(1, iter % 10 == 5 ? 120 : 40);
    int x0 = uni(-60, 150), y0 = uni(-60, 150);
    Rect bounds{x0, y0, x0 + w, y0 + h};
    uint16_t minAlpha = static_cast<uint16_t>(uni(0, 0x2000));
    // The limit stays below 0xffff, so pure white is never content, and zero alpha never exceeds
    // minAlpha: only the specks below can count.
    uint16_t maxWhite = static_cast<uint16_t>(uni(0xc000, 0xfeff));
    Image img(f, bounds);
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        Set(img, x, y, uni(0, 1) ? kClear : kWhite);
      }
    }
    // A few pixels of any colour, which may or may not count as content.
    int specks = uni(0, 4);
    for (int i = 0; i < specks; ++i) {
      NRGBA8 c{uint8_t(uni(0, 255)), uint8_t(uni(0, 255)), uint8_t(uni(0, 255)),
               uint8_t(uni(0, 255))};
      // About half the specks become light greys, 0xe6e6 to 0xffff once widened, which fall on
      // either side of the random white limit.
      if (uni(0, 1)) c.r = c.g = c.b = uint8_t(uni(230, 255));
      Set(img, uni(x0, x0 + w - 1), uni(y0, y0 + h - 1), c);
    }
    Rect want = ReferenceBounds(img, minAlpha, maxWhite);
    for (int workers : {1, 2, 3, 8}) {
      ASSERT_EQ(FindContent(img, minAlpha, maxWhite, workers), want)
          << "iteration " << iter << " " << FormatName(f) << " workers " << workers;
    }
    // The overload without a worker count must agree too, however many processors the machine has.
    ASSERT_EQ(FindContent(img, minAlpha, maxWhite), want) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace vexo::hashing::crop
