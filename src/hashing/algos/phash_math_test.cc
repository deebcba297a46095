#include "hashing/algos/phash_math.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "hashing/algos/dct_table.h"

namespace vexo::hashing {
namespace {

using imageio::Image;
using imageio::NRGBA8;
using imageio::PixelFormat;
using imageio::Rect;
using imageio::RGBA64;
using phash::Square;
using phash::SquareForm;

// The content rectangle by its definition, scanning every pixel.
Rect ReferenceFindContent(const Image& img, uint16_t minAlpha, uint16_t maxWhite) {
  Rect r;
  bool any = false;
  const Rect b = img.bounds();
  for (int y = b.y0; y < b.y1; ++y) {
    for (int x = b.x0; x < b.x1; ++x) {
      RGBA64 p = img.At16(x, y);
      if (p.a <= minAlpha || (p.r > maxWhite && p.g > maxWhite && p.b > maxWhite)) continue;
      if (!any) {
        r = Rect{x, y, x + 1, y + 1};
        any = true;
      } else {
        r = Rect{std::min(r.x0, x), std::min(r.y0, y), std::max(r.x1, x + 1),
                 std::max(r.y1, y + 1)};
      }
    }
  }
  return r;
}

// An 8-bit picture (NRGBA8 or premultiplied RGBA8) filled by `f`.
Image Make8(PixelFormat format, Rect bounds, const std::function<NRGBA8(int, int)>& f) {
  Image img(format, bounds);
  for (int y = bounds.y0; y < bounds.y1; ++y) {
    uint8_t* p = img.Row(y);
    for (int x = bounds.x0; x < bounds.x1; ++x, p += 4) {
      NRGBA8 c = f(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  return img;
}

Image Make16(Rect bounds, const std::function<std::array<uint16_t, 4>(int, int)>& f) {
  Image img(PixelFormat::kNRGBA16, bounds);
  for (int y = bounds.y0; y < bounds.y1; ++y) {
    uint8_t* p = img.Row(y);
    for (int x = bounds.x0; x < bounds.x1; ++x, p += 8) {
      auto c = f(x, y);
      std::memcpy(p, c.data(), 8);
    }
  }
  return img;
}

NRGBA8 Px(int r, int g, int b, int a) {
  return NRGBA8{uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(a)};
}

PictureHash Hash(const Image& img, const ImagePHashConfig& cfg = {}) {
  return ComputePictureHash(img, cfg, "image.phash.flat", true, ReferenceFindContent);
}

// ---------------------------------------------------------------------------

TEST(PHashMathTest, CropLimits) {
  ImagePHashConfig cfg;
  auto l = phash::CropLimitsFor(cfg);
  EXPECT_EQ(l.minAlpha, 3276);
  EXPECT_EQ(l.maxWhite, 62258);
  cfg.NoCropWhite = true;
  cfg.AlphaCutoff = 2;
  l = phash::CropLimitsFor(cfg);
  EXPECT_EQ(l.minAlpha, 65535);
  EXPECT_EQ(l.maxWhite, 65535);
  cfg = {};
  cfg.AlphaCutoff = -0.5;
  cfg.WhiteCutoff = 1.5;
  l = phash::CropLimitsFor(cfg);
  EXPECT_EQ(l.minAlpha, 0);
  EXPECT_EQ(l.maxWhite, 0);
}

TEST(PHashMathTest, ResizeWeightsByHand) {
  struct Case {
    int len;
    bool sixteen;
    int taps;
    int j;
    int start;
    std::vector<int32_t> weights;
  };
  const std::vector<Case> cases = {
      {64, false, 2, 0, 0, {256, 0}},
      {64, false, 2, 63, 63, {256, 0}},
      {128, false, 4, 0, -1, {64, 192, 192, 64}},
      {128, false, 4, 10, 19, {64, 192, 192, 64}},
      {128, true, 4, 0, -1, {16384, 49152, 49152, 16384}},
      {32, false, 2, 0, 0, {192, 0}},  // centre -0.25 truncates to 0
      {32, false, 2, 1, 0, {192, 64}},
      {32, false, 2, 2, 0, {64, 192}},
      {96, false, 4, 0, -1, {42, 213, 128, 0}},
      {1, false, 2, 5, 0, {150, 0}},  // centre -0.4140625: 0.5859375 x 256
  };
  for (const Case& c : cases) {
    auto rw = phash::ComputeResizeWeights(c.len, c.sixteen);
    ASSERT_EQ(rw.taps, c.taps) << c.len;
    ASSERT_EQ(rw.start.size(), 64u);
    EXPECT_EQ(rw.start[c.j], c.start) << c.len << " " << c.j;
    std::vector<int32_t> got(rw.weights.begin() + c.j * rw.taps,
                             rw.weights.begin() + (c.j + 1) * rw.taps);
    EXPECT_EQ(got, c.weights) << c.len << " " << c.j;
  }
  // 6000 source pixels: 94 units per output, 188 taps.
  EXPECT_EQ(phash::ComputeResizeWeights(6000, false).taps, 188);
}

TEST(PHashMathTest, ResizeSmallCases) {
  // Horizontal halving of a ramp: each output averages four neighbours with
  // weights 64, 192, 192, 64 (edges clamped), truncating.
  Image ramp =
      Make8(PixelFormat::kNRGBA8, Rect{0, 0, 128, 64}, [](int x, int) { return Px(x, 0, 0, 255); });
  Square sq = phash::Resize64(ramp, ramp.bounds(), phash::ResampleInput::kCutNRGBA8);
  EXPECT_EQ(sq.form, SquareForm::kRGBA8);
  for (int j = 0; j < 64; ++j) {
    EXPECT_EQ(sq.px[4 * j], 2 * j) << j;
    EXPECT_EQ(sq.px[4 * (63 * 64 + j)], 2 * j) << j;
    EXPECT_EQ(sq.px[4 * j + 3], 255);
  }

  // Vertical doubling of a ramp, with the last taps read at the edge.
  Image tall = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 64, 32},
                     [](int, int y) { return Px(0, 8 * y, 0, 255); });
  sq = phash::Resize64(tall, tall.bounds(), phash::ResampleInput::kCutNRGBA8);
  const int want[] = {0, 2, 6, 10};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sq.px[4 * (i * 64) + 1], want[i]) << i;
  EXPECT_EQ(sq.px[4 * (63 * 64) + 1], 248);

  // Non-premultiplied samples are premultiplied first (200 x 100 / 255).
  Image translucent = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 32, 32},
                            [](int, int) { return Px(200, 255, 0, 100); });
  sq = phash::Resize64(translucent, translucent.bounds(), phash::ResampleInput::kCutNRGBA8);
  EXPECT_EQ(sq.px[0], 78);
  EXPECT_EQ(sq.px[1], 100);
  EXPECT_EQ(sq.px[2], 0);
  EXPECT_EQ(sq.px[3], 100);

  // A 64 x 64 area is taken as it is, not premultiplied.
  Image exact = Make8(PixelFormat::kNRGBA8, Rect{-5, -5, 70, 70},
                      [](int x, int y) { return Px(x + 5, y + 5, 200, 3 + x + y); });
  sq = phash::Resize64(exact, Rect{0, 0, 64, 64}, phash::ResampleInput::kCutNRGBA8);
  EXPECT_EQ(sq.form, SquareForm::kNRGBA8);
  EXPECT_EQ((std::vector<uint16_t>(sq.px.begin(), sq.px.begin() + 4)),
            (std::vector<uint16_t>{5, 5, 200, 3}));
}

// Resampling straight from the definition: every tap through AtN8 (or the
// 16-bit sample), premultiplied per sample, rounded per pass.
Square NaiveResize(const Image& pic, Rect area, bool sixteen) {
  const int w = area.Width(), h = area.Height();
  const int64_t maxv = sixteen ? 65535 : 255;
  auto sample = [&](int x, int y) -> std::array<int64_t, 4> {
    if (sixteen) {
      RGBA64 p = pic.At16(area.x0 + x, area.y0 + y);
      return {p.r, p.g, p.b, p.a};
    }
    NRGBA8 n = pic.AtN8(area.x0 + x, area.y0 + y);
    return {n.r * n.a / 255, n.g * n.a / 255, n.b * n.a / 255, n.a};
  };
  auto hw = phash::ComputeResizeWeights(w, sixteen);
  auto vw = phash::ComputeResizeWeights(h, sixteen);
  std::vector<std::array<int64_t, 4>> inter(static_cast<size_t>(h) * 64);
  for (int y = 0; y < h; ++y) {
    for (int j = 0; j < 64; ++j) {
      std::array<int64_t, 4> acc{};
      int64_t sum = 0;
      for (int i = 0; i < hw.taps; ++i) {
        int64_t wt = hw.weights[j * hw.taps + i];
        if (wt == 0) continue;
        auto s = sample(std::clamp(hw.start[j] + i, 0, w - 1), y);
        for (int c = 0; c < 4; ++c) acc[c] += wt * s[c];
        sum += wt;
      }
      for (int c = 0; c < 4; ++c) inter[y * 64 + j][c] = std::clamp<int64_t>(acc[c] / sum, 0, maxv);
    }
  }
  Square out;
  out.form = sixteen ? SquareForm::kRGBA16 : SquareForm::kRGBA8;
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 64; ++j) {
      std::array<int64_t, 4> acc{};
      int64_t sum = 0;
      for (int t = 0; t < vw.taps; ++t) {
        int64_t wt = vw.weights[i * vw.taps + t];
        if (wt == 0) continue;
        const auto& s = inter[std::clamp(vw.start[i] + t, 0, h - 1) * 64 + j];
        for (int c = 0; c < 4; ++c) acc[c] += wt * s[c];
        sum += wt;
      }
      for (int c = 0; c < 4; ++c) {
        out.px[(i * 64 + j) * 4 + c] =
            static_cast<uint16_t>(std::clamp<int64_t>(acc[c] / sum, 0, maxv));
      }
    }
  }
  return out;
}

TEST(PHashMathTest, ResizeMatchesDefinition) {
  std::mt19937 rng(11);
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{1, 1},     {1, 200},  {300, 7},  {65, 64}, {64, 65},
                        {127, 129}, {500, 40}, {3000, 2}, {63, 64}};
  for (Size s : sizes) {
    for (PixelFormat f : {PixelFormat::kNRGBA8, PixelFormat::kRGBA8, PixelFormat::kNRGBA16}) {
      const Rect bounds{-7, 13, s.w + 2 - 7, s.h + 3 + 13};
      Image img;
      if (f == PixelFormat::kNRGBA16) {
        img = Make16(bounds, [&](int, int) {
          return std::array<uint16_t, 4>{uint16_t(rng()), uint16_t(rng()), uint16_t(rng()),
                                         uint16_t(rng() % 3 == 0 ? 65535 : rng())};
        });
      } else {
        img = Make8(f, bounds, [&](int, int) {
          int a = rng() % 3 == 0 ? 255 : rng() % 256;
          int lim = f == PixelFormat::kRGBA8 ? a + 1 : 256;  // premultiplied stays <= alpha
          return Px(rng() % lim, rng() % lim, rng() % lim, a);
        });
      }
      const Rect area{bounds.x0 + 1, bounds.y0 + 2, bounds.x0 + 1 + s.w, bounds.y0 + 2 + s.h};
      Square got = phash::Resize64(img, area, phash::ResampleInput::kCutNRGBA8);
      Square want = NaiveResize(img, area, false);
      EXPECT_EQ(got.form, want.form);
      EXPECT_EQ(got.px, want.px) << s.w << "x" << s.h << " format " << int(f);
      if (f == PixelFormat::kNRGBA16) {
        got = phash::Resize64(img, area, phash::ResampleInput::kOwnLayout);
        want = NaiveResize(img, area, true);
        EXPECT_EQ(got.form, want.form);
        EXPECT_EQ(got.px, want.px) << s.w << "x" << s.h << " 16-bit";
      }
    }
  }
}

// Sides so long that the weighted sums need 64 bits. A tall picture
// resamples like the same samples laid out wide, transposed.
TEST(PHashMathTest, ResizeVeryLongSides) {
  const int n = 2200000;
  auto rw = phash::ComputeResizeWeights(n, false);
  int64_t sum = 0;
  for (int i = 0; i < rw.taps; ++i) sum += rw.weights[32 * rw.taps + i];
  ASSERT_GT(sum * 255, int64_t{1} << 31);
  auto sample = [](int i) { return Px(i * 7 % 256, i / 8800, i % 97, 128 + i % 128); };
  Image wide = Make8(PixelFormat::kNRGBA8, Rect{0, 0, n, 1}, [&](int x, int) { return sample(x); });
  Image tall = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 1, n}, [&](int, int y) { return sample(y); });
  Square w = phash::Resize64(wide, wide.bounds(), phash::ResampleInput::kCutNRGBA8);
  EXPECT_EQ(w.px, NaiveResize(wide, wide.bounds(), false).px);
  Square t = phash::Resize64(tall, tall.bounds(), phash::ResampleInput::kCutNRGBA8);
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 64; ++j) {
      for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(t.px[(i * 64 + j) * 4 + c], w.px[(j * 64 + i) * 4 + c]) << i << "," << j;
      }
    }
  }
  // The samples average to about the middle of their range.
  EXPECT_NEAR(w.px[4 * 32 + 1], 125 * (128 + 63) / 255, 8);
}

// The vector resampler against the scalar one, on the cases where they part
// ways: rows opaque (left as they are), translucent (premultiplied) and mixed
// within one block of eight, widths that leave a tail after the last block,
// crops away from the picture's origin, and each layout and input.
TEST(PHashMathTest, ResizeVectorMatchesScalar) {
  std::mt19937 rng(29);
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{1, 3},   {7, 70},   {8, 9},     {9, 200},  {63, 17},
                        {65, 66}, {127, 31}, {333, 217}, {1001, 5}, {6007, 3}};
  for (Size s : sizes) {
    // Row kinds by y % 4: opaque, translucent, opaque but one pixel, mostly
    // transparent.
    auto alpha = [&](int y) -> int {
      switch (y % 4) {
        case 0:
          return 255;
        case 1:
          return rng() % 256;
        case 2:
          return rng() % 97 == 0 ? 254 : 255;
        default:
          return rng() % 5 == 0 ? 255 : 0;
      }
    };
    // The area ends at the picture's last byte, where a read past a row's
    // end would leave the buffer.
    const Rect bounds{-11, 5, s.w + 3 - 11, s.h + 2 + 5};
    const Rect area{bounds.x0 + 3, bounds.y0 + 2, bounds.x1, bounds.y1};
    const std::string where = std::to_string(s.w) + "x" + std::to_string(s.h);
    for (PixelFormat f : {PixelFormat::kNRGBA8, PixelFormat::kRGBA8}) {
      Image img = Make8(f, bounds, [&](int, int y) {
        const int a = alpha(y);
        const int lim = f == PixelFormat::kRGBA8 ? a + 1 : 256;
        return Px(rng() % lim, rng() % lim, rng() % lim, a);
      });
      for (auto input : {phash::ResampleInput::kCutNRGBA8, phash::ResampleInput::kOwnLayout}) {
        Square got = phash::Resize64(img, area, input);
        Square want = phash::Resize64Scalar(img, area, input);
        EXPECT_EQ(got.form, want.form);
        EXPECT_EQ(got.px, want.px) << where << " format " << int(f) << " input " << int(input);
      }
    }
    Image img16 = Make16(bounds, [&](int, int y) {
      const int a = alpha(y);
      return std::array<uint16_t, 4>{uint16_t(rng()), uint16_t(rng()), uint16_t(rng()),
                                     uint16_t(a == 255 ? 65535 : a * 257 + rng() % 257)};
    });
    EXPECT_EQ(phash::Resize64(img16, area, phash::ResampleInput::kCutNRGBA8).px,
              phash::Resize64Scalar(img16, area, phash::ResampleInput::kCutNRGBA8).px)
        << where << " 16-bit";
  }
}

// Premultiplication of every colour by every alpha, eight pixels at a time.
// Eight equal pixels resample to that pixel premultiplied, and a height of 64
// keeps each row apart, so each picture checks 64 rows of three colours.
TEST(PHashMathTest, ResizePremultipliesEverySample) {
  std::vector<NRGBA8> rows;
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; c += 3) {
      rows.push_back(Px(c, std::min(c + 1, 255), std::min(c + 2, 255), a));
    }
  }
  while (rows.size() % 64 != 0) rows.push_back(rows.back());
  for (size_t first = 0; first < rows.size(); first += 64) {
    Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 8, 64},
                      [&](int, int y) { return rows[first + static_cast<size_t>(y)]; });
    Square sq = phash::Resize64(img, img.bounds(), phash::ResampleInput::kCutNRGBA8);
    for (int y = 0; y < 64; ++y) {
      const NRGBA8 n = rows[first + static_cast<size_t>(y)];
      const std::vector<uint16_t> want = {uint16_t(n.r * n.a / 255), uint16_t(n.g * n.a / 255),
                                          uint16_t(n.b * n.a / 255), n.a};
      for (int x = 0; x < 64; ++x) {
        const auto px = sq.px.begin() + 4 * (64 * y + x);
        ASSERT_EQ(std::vector<uint16_t>(px, px + 4), want)
            << int(n.r) << "," << int(n.g) << "," << int(n.b) << " alpha " << int(n.a);
      }
    }
  }
}

// Near 66000 samples the weights merged at the edges no longer fit 16 bits,
// and wider sources resample on the scalar path, still exactly.
TEST(PHashMathTest, ResizeWideSourcesOnEitherSideOfTheVectorLimit) {
  std::mt19937 rng(3);
  for (int n : {64000, 70000}) {
    Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, n, 3}, [&](int, int y) {
      return Px(rng() % 256, rng() % 256, rng() % 256, y == 1 ? 255 : rng() % 256);
    });
    Square got = phash::Resize64(img, img.bounds(), phash::ResampleInput::kCutNRGBA8);
    EXPECT_EQ(got.px, NaiveResize(img, img.bounds(), false).px) << n;
    EXPECT_EQ(got.px, phash::Resize64Scalar(img, img.bounds(), phash::ResampleInput::kCutNRGBA8).px)
        << n;
  }
  auto edge_weight = [](int n) {
    auto rw = phash::ComputeResizeWeights(n, false);
    int32_t merged = 0;
    for (int i = 0; i < rw.taps && rw.start[0] + i <= 0; ++i) merged += rw.weights[i];
    return merged;
  };
  EXPECT_LT(edge_weight(64000), 32768);
  EXPECT_GT(edge_weight(70000), 32767);
}

TEST(PHashMathTest, Blur) {
  // A uniform picture keeps its colour; transparency stays all zero.
  Square sq;
  for (int i = 0; i < phash::kPixels; ++i) {
    sq.px[4 * i] = 10, sq.px[4 * i + 1] = 20, sq.px[4 * i + 2] = 30, sq.px[4 * i + 3] = 200;
  }
  Square out = phash::GaussianBlur(sq, 0.3);
  EXPECT_EQ(out.form, SquareForm::kNRGBA8);
  EXPECT_EQ(out.px, sq.px);
  EXPECT_EQ(phash::GaussianBlur(phash::BlankSquare(), 0.3).px, Square().px);

  // Premultiplied input is first brought back: 100 x 255 / 200.
  sq.form = SquareForm::kRGBA8;
  for (int i = 0; i < phash::kPixels; ++i) sq.px[4 * i] = 100;
  out = phash::GaussianBlur(sq, 0.3);
  EXPECT_EQ(out.px[0], 127);
  EXPECT_EQ(out.px[3], 200);

  // One opaque pixel on transparency, sigma 0.3 (radius 1): w(0) = 1.32981,
  // w(1) = 0.00514093. Across, the centre keeps 255 x w0 / (w0 + 2 w1)
  // = 253.04 and its neighbours 0.978; down, 253 x 0.99233 = 251.06.
  // Colours stay exact wherever any alpha arrives.
  Square dot;
  auto at = [](Square& s, int x, int y) { return &s.px[4 * (y * 64 + x)]; };
  uint16_t* c = at(dot, 10, 20);
  c[0] = 50, c[1] = 60, c[2] = 70, c[3] = 255;
  out = phash::GaussianBlur(dot, 0.3);
  auto pixel = [&](int x, int y) {
    uint16_t* p = at(out, x, y);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(10, 20), (std::vector<int>{50, 60, 70, 251}));
  EXPECT_EQ(pixel(11, 20), (std::vector<int>{50, 60, 70, 1}));
  EXPECT_EQ(pixel(10, 21), (std::vector<int>{50, 60, 70, 1}));
  EXPECT_EQ(pixel(11, 21), (std::vector<int>{50, 60, 70, 0}));
  EXPECT_EQ(pixel(12, 20), (std::vector<int>{0, 0, 0, 0}));

  // At the border only the taps inside count: w0 / (w0 + w1) = 0.99615.
  Square corner;
  c = at(corner, 0, 0);
  c[0] = 1, c[3] = 255;
  out = phash::GaussianBlur(corner, 0.3);
  EXPECT_EQ(out.px[3], 253);  // 255 x 0.99615 = 254.02, then 254 x 0.99615 = 253.02

  // A huge sigma spreads evenly and must not overflow the kernel.
  out = phash::GaussianBlur(dot, 1e12);
  EXPECT_EQ(pixel(63, 63), (std::vector<int>{50, 60, 70, 0}));
}

TEST(PHashMathTest, PortableExp) {
  EXPECT_EQ(phash::PortableExp(0), 1.0);
  EXPECT_EQ(phash::PortableExp(-1000), 0.0);
  EXPECT_TRUE(std::isinf(phash::PortableExp(1000)));
  EXPECT_TRUE(std::isnan(phash::PortableExp(NAN)));
  EXPECT_EQ(phash::PortableExp(-INFINITY), 0.0);
  for (double x = -700; x < 700; x += 0.37) {
    double want = std::exp(x);
    EXPECT_NEAR(phash::PortableExp(x), want, want * 4e-16) << x;
  }
  // Bit patterns of the blur weights' exponents at the default sigma; these
  // enter every stored hash.
  const double sigma = 0.3;
  EXPECT_EQ(phash::PortableExp(-(1.0 * 1.0) / (2 * sigma * sigma)), 0x1.fab6c122cebaap-9);
  EXPECT_EQ(phash::PortableExp(-(2.0 * 2.0) / (2 * sigma * sigma)), 0x1.eb2e4573b9f6cp-33);
}

TEST(PHashMathTest, ColourConversion) {
  struct Case {
    SquareForm form;
    std::array<uint16_t, 4> px;
    std::array<int, 4> ycbcra;
  };
  const std::vector<Case> cases = {
      {SquareForm::kNRGBA8, {255, 255, 255, 255}, {255, 128, 128, 255}},
      {SquareForm::kNRGBA8, {0, 0, 0, 0}, {0, 128, 128, 0}},
      {SquareForm::kNRGBA8, {90, 90, 90, 0}, {0, 128, 128, 0}},
      {SquareForm::kNRGBA8, {255, 0, 0, 255}, {76, 85, 255, 255}},
      {SquareForm::kNRGBA8, {0, 255, 0, 255}, {150, 44, 21, 255}},
      {SquareForm::kNRGBA8, {0, 0, 255, 255}, {29, 255, 107, 255}},
      // Through the 16-bit premultiplied form, 10 at alpha 1 comes back as 9.
      {SquareForm::kNRGBA8, {10, 10, 10, 1}, {9, 128, 128, 1}},
      {SquareForm::kRGBA8, {100, 100, 100, 200}, {127, 128, 128, 200}},
      {SquareForm::kRGBA16, {32768, 32768, 32768, 65535}, {128, 128, 128, 255}},
      {SquareForm::kNRGBA16, {65535, 65535, 65535, 32768}, {255, 128, 128, 128}},
      {SquareForm::kYCbCrA, {7, 8, 9, 10}, {7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    Square sq;
    sq.form = c.form;
    for (int i = 0; i < phash::kPixels; ++i) std::copy(c.px.begin(), c.px.end(), &sq.px[4 * i]);
    phash::Planes p = phash::ToYCbCrA(sq);
    std::array<int, 4> got{p[0][100], p[1][100], p[2][100], p[3][100]};
    EXPECT_EQ(got, c.ycbcra) << int(c.form) << " " << c.px[0] << "," << c.px[1] << "," << c.px[2]
                             << "," << c.px[3];
  }
}

TEST(PHashMathTest, Dct) {
  // A constant plane: only the zero-frequency term, the plain sum.
  std::array<uint8_t, phash::kPixels> plane;
  plane.fill(7);
  auto d = phash::Dct8x8(plane);
  EXPECT_EQ(d[0], 7.0 * 4096);
  for (int i = 1; i < 64; ++i) EXPECT_NEAR(d[i], 0, 1e-9) << i;

  // A plane varying across only has horizontal frequencies (row 0 of the
  // block); compared with a direct evaluation.
  std::mt19937 rng(5);
  std::array<uint8_t, 64> row_pattern;
  for (auto& v : row_pattern) v = static_cast<uint8_t>(rng());
  for (int i = 0; i < phash::kPixels; ++i) plane[i] = row_pattern[i % 64];
  d = phash::Dct8x8(plane);
  for (int u = 0; u < 8; ++u) {
    long double want = 0;
    for (int n = 0; n < 64; ++n) {
      want += row_pattern[n] * std::cos(3.14159265358979323846L * (n + 0.5L) * u / 64);
    }
    EXPECT_NEAR(d[u], static_cast<double>(want * 64), 1e-8) << u;
    for (int v = 1; v < 8; ++v) EXPECT_NEAR(d[8 * v + u], 0, 1e-8);
  }

  // A general plane against the direct double sum over both axes.
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  d = phash::Dct8x8(plane);
  for (int k = 0; k < 8; ++k) {
    for (int u = 0; u < 8; ++u) {
      long double want = 0;
      for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
          want += plane[y * 64 + x] * std::cos(3.14159265358979323846L * (x + 0.5L) * u / 64) *
                  std::cos(3.14159265358979323846L * (y + 0.5L) * k / 64);
        }
      }
      EXPECT_NEAR(d[8 * k + u], static_cast<double>(want), 1e-7) << k << "," << u;
    }
  }
}

// Stored hashes were computed with these exact cosines, not with the nearest
// doubles to the true ones: every bit of a hash that rounding decides depends
// on the last bits of the table, so it must equal the reference bit for bit.
TEST(PHashMathTest, CosineTableEqualsTheStoredHashesCosines) {
  const std::string path = std::string(VEXO_SOURCE_DIR) + "/tests/data/phash-cosines.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  bool seen[8][phash::kSide] = {};
  int entries = 0, equal = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int k = -1, n = -1;
    std::string literal;
    ASSERT_TRUE(fields >> k >> n >> literal) << line;
    ASSERT_TRUE(k >= 0 && k < 8 && n >= 0 && n < phash::kSide) << line;
    EXPECT_FALSE(seen[k][n]) << "given twice: " << line;
    seen[k][n] = true;
    ++entries;
    char* end = nullptr;
    const double want = std::strtod(literal.c_str(), &end);
    ASSERT_EQ(*end, '\0') << line;
    const double got = phash::kDctCos[k][n];
    if (std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want)) {
      ++equal;
    } else {
      ADD_FAILURE() << "k=" << k << " n=" << n << ": table " << fmt::format("{:a}", got)
                    << ", reference " << literal;
    }
  }
  EXPECT_EQ(entries, 8 * phash::kSide);
  EXPECT_EQ(equal, 8 * phash::kSide);

  // The plainest consequence: the bits of a constant plane (the alpha of every
  // opaque picture) are decided by the table's rounding alone.
  std::array<uint8_t, phash::kPixels> opaque;
  opaque.fill(255);
  EXPECT_EQ(fmt::format("{:016x}", phash::Discretise(phash::Dct8x8(opaque))), "d5d13ad52ad52ac4");
}

TEST(PHashMathTest, Discretise) {
  // Duplicates around the middle: the values equal to the threshold are not
  // above it.
  std::array<double, 64> v;
  for (int i = 0; i < 64; ++i) v[i] = (i * 37) % 64;
  v[0] = 1000;  // zero-frequency term: the top bit
  v[5] = -3;
  for (int i = 40; i < 48; ++i) v[i] = 31.5;
  // Sorted: -3, then the rest; positions 31 and 32 hold 31.5 and 31.5.
  EXPECT_EQ(phash::SelectionThreshold(v), 31.5);
  uint64_t bits = phash::Discretise(v);
  uint64_t want = 0;
  for (int i = 0; i < 64; ++i) {
    if (v[i] > 31.5) want |= uint64_t{1} << (63 - i);
  }
  EXPECT_EQ(bits, want);
  EXPECT_NE(bits >> 63, 0u);

  // Distinct values: halfway between the 32nd and 33rd smallest.
  for (int i = 0; i < 64; ++i) v[i] = 63 - i;
  EXPECT_EQ(phash::SelectionThreshold(v), 31.5);
  EXPECT_EQ(phash::Discretise(v), 0xFFFFFFFF00000000u);

  // All equal: nothing is above.
  v.fill(-2);
  EXPECT_EQ(phash::Discretise(v), 0u);

  // The halves are added after scaling, so the largest values cannot
  // overflow.
  v.fill(1.7976931348623157e308);
  EXPECT_EQ(phash::SelectionThreshold(v), 1.7976931348623157e308);
}

// ---------------------------------------------------------------------------

// A picture of varied colour and alpha, nowhere white or nearly transparent.
NRGBA8 Content(int x, int y) {
  return Px((x * 5 + y) % 200, (y * 3) % 190, (x * y) % 180, 60 + (x * 7 + y * 11) % 196);
}

TEST(PHashMathTest, BlankPicture) {
  Image clear =
      Make8(PixelFormat::kNRGBA8, Rect{0, 0, 100, 80}, [](int, int) { return Px(9, 9, 9, 8); });
  Image thin = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 100, 80}, [](int x, int y) {
    return x >= 10 && x < 90 && y >= 30 && y < 32 ? Px(0, 0, 0, 255) : Px(255, 255, 255, 255);
  });
  for (const Image* img : {&clear, &thin}) {
    ImagePHashConfig cfg;
    cfg.BlurSigma = 0;
    PictureHash h = Hash(*img, cfg);
    EXPECT_EQ(h.region, (Rect{0, 0, 64, 64}));
    for (const auto& list : h.continuous) {
      for (double v : list) EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(h.value, std::string(32, '0'));
    auto data = ParseImagePHashData(h.data);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->ContentWidth, 64);
    EXPECT_EQ(data->ContentHeight, 64);

    // Blurred, it goes through RGBA and comes out transparent: Y 0, Cb and
    // Cr 128, alpha 0.
    h = Hash(*img);
    EXPECT_EQ(h.continuous[1][0], 128.0 * 4096);
    EXPECT_EQ(h.continuous[2][0], 128.0 * 4096);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(h.continuous[0][i], 0.0);
      EXPECT_EQ(h.continuous[3][i], 0.0);
      if (i > 0) {
        EXPECT_NEAR(h.continuous[1][i], 0, 1e-6);
      }
    }
    EXPECT_EQ(h.value, std::string(32, '0'));
  }

  // Three pixels thick leaves one.
  Image three = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 20, 20}, [](int x, int y) {
    return x >= 5 && x < 8 && y >= 5 && y < 8 ? Px(10, 20, 30, 255) : Px(0, 0, 0, 0);
  });
  EXPECT_EQ(Hash(three).region, (Rect{0, 0, 1, 1}));
}

TEST(PHashMathTest, CanvasDoesNotChangeTheHash) {
  const int w = 150, h = 100;
  Image bare = Make8(PixelFormat::kNRGBA8, Rect{0, 0, w, h}, Content);
  const PictureHash want = Hash(bare);
  EXPECT_EQ(want.region, (Rect{0, 0, w - 2, h - 2}));

  struct Canvas {
    const char* name;
    NRGBA8 margin;
    Rect bounds;
  };
  const Canvas canvases[] = {
      {"transparent", Px(0, 0, 0, 0), Rect{0, 0, 300, 200}},
      {"white", Px(255, 255, 255, 255), Rect{0, 0, 300, 200}},
      {"nearly white", Px(250, 251, 252, 255), Rect{100, 50, 290, 170}},
      {"nearly transparent", Px(0, 0, 0, 12), Rect{-40, -30, 200, 90}},
  };
  for (const Canvas& c : canvases) {
    const int ox = c.bounds.x0 + 17, oy = c.bounds.y0 + 9;
    Image placed = Make8(PixelFormat::kNRGBA8, c.bounds, [&](int x, int y) {
      bool inside = x >= ox && x < ox + w && y >= oy && y < oy + h;
      return inside ? Content(x - ox, y - oy) : c.margin;
    });
    PictureHash got = Hash(placed);
    EXPECT_EQ(got.region, want.region) << c.name;
    EXPECT_EQ(got.continuous, want.continuous) << c.name;
    EXPECT_EQ(got.data, want.data) << c.name;
    EXPECT_EQ(got.value, want.value) << c.name;
  }

  // Counting white as content keeps the margin.
  Image on_white = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 300, 200}, [&](int x, int y) {
    return x >= 17 && x < 17 + w && y >= 9 && y < 9 + h ? Content(x - 17, y - 9)
                                                        : Px(255, 255, 255, 255);
  });
  ImagePHashConfig cfg;
  cfg.NoCropWhite = true;
  EXPECT_EQ(Hash(on_white, cfg).region, (Rect{0, 0, 298, 198}));
}

TEST(PHashMathTest, NoCropToContent) {
  ImagePHashConfig cfg;
  cfg.NoCropToContent = true;
  Image img = Make8(PixelFormat::kNRGBA8, Rect{10, 20, 110, 100},
                    [](int x, int y) { return x < 30 ? Px(0, 0, 0, 0) : Content(x, y); });
  PictureHash h = ComputePictureHash(img, cfg, "s", false, [](const Image&, uint16_t, uint16_t) {
    ADD_FAILURE() << "content finder called";
    return Rect{};
  });
  EXPECT_EQ(h.region, img.bounds());
  EXPECT_TRUE(h.value.empty());
  auto data = ParseImagePHashData(h.data);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->ContentWidth, 100);
  EXPECT_EQ(data->ContentHeight, 80);

  // In their own layout, 16-bit pictures resample with 16-bit weights; an
  // opaque one agrees closely with its 8-bit twin.
  Image wide16 = Make16(Rect{0, 0, 130, 70}, [](int x, int y) {
    NRGBA8 c = Content(x, y);
    return std::array<uint16_t, 4>{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257),
                                   65535};
  });
  Image wide8 = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 130, 70}, [](int x, int y) {
    NRGBA8 c = Content(x, y);
    c.a = 255;
    return c;
  });
  PictureHash h16 = Hash(wide16, cfg), h8 = Hash(wide8, cfg);
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 64; ++i) {
      EXPECT_NEAR(h16.continuous[c][i], h8.continuous[c][i], 4096 * 1.5) << c << " " << i;
    }
  }
}

TEST(PHashMathTest, SixteenBitPicturesAreCutAs8Bit) {
  Image p16 = Make16(Rect{0, 0, 90, 70}, [](int x, int y) {
    NRGBA8 c = Content(x, y);
    return std::array<uint16_t, 4>{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257),
                                   65535};
  });
  Image p8 = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 90, 70}, [](int x, int y) {
    NRGBA8 c = Content(x, y);
    c.a = 255;
    return c;
  });
  EXPECT_EQ(Hash(p16).data, Hash(p8).data);
}

TEST(PHashMathTest, SameResultEveryTime) {
  Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 333, 217}, Content);
  const PictureHash first = Hash(img);
  std::vector<PictureHash> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = Hash(img); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.data, first.data);
    EXPECT_EQ(r.value, first.value);
    EXPECT_EQ(r.continuous, first.continuous);
  }
  EXPECT_EQ(first.value.size(), 32u);
  EXPECT_EQ(first.value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.value, fmt::format("{:016x}{:016x}", phash::Discretise(first.continuous[0]),
                                     phash::Discretise(first.continuous[3])));
}

struct LoggedFailure {
  std::string msg, field, value, error;
};

class DebugImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("phash-debug-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  PictureHash Run(const Image& img, const ImagePHashConfig& cfg) {
    return ComputePictureHash(img, cfg, "image.phash.layer.1.0", false, ReferenceFindContent,
                              [&](std::string_view msg, std::string_view field,
                                  std::string_view value, const Error& err) {
                                logged_.push_back({std::string(msg), std::string(field),
                                                   std::string(value), err.Message()});
                              });
  }

  static bool IsPng(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    char sig[8] = {};
    in.read(sig, 8);
    return std::string_view(sig, 8) == "\x89PNG\r\n\x1a\n";
  }

  static std::vector<std::string> Files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
  std::vector<LoggedFailure> logged_;
};

TEST_F(DebugImagesTest, EveryStageIsWritten) {
  Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 90, 70}, Content);
  ImagePHashConfig cfg;
  const auto folder = dir_ / "a" / "b";
  cfg.DebugSaveImageFolder = folder.string();
  PictureHash with = Run(img, cfg);
  const std::vector<std::string> all = {
      "image.phash.layer.1.0.blurred.png", "image.phash.layer.1.0.cropped.png",
      "image.phash.layer.1.0.original.png", "image.phash.layer.1.0.resized.png"};
  EXPECT_EQ(Files(folder), all);
  for (const auto& f : all) EXPECT_TRUE(IsPng(folder / f)) << f;
  EXPECT_TRUE(logged_.empty());
  EXPECT_EQ(with.data, Hash(img).data);

  // No blur, no blurred picture; the whole picture, no cropped one.
  std::filesystem::remove_all(folder);
  cfg.BlurSigma = 0;
  cfg.NoCropToContent = true;
  Run(img, cfg);
  EXPECT_EQ(Files(folder), (std::vector<std::string>{"image.phash.layer.1.0.original.png",
                                                     "image.phash.layer.1.0.resized.png"}));
}

TEST_F(DebugImagesTest, FailuresAreLoggedAndHashingGoesOn) {
  Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 90, 70}, Content);
  const PictureHash plain = Hash(img);

  // The folder's place is taken by a file.
  std::filesystem::create_directories(dir_);
  const std::string blocked = (dir_ / "file").string();
  std::ofstream(blocked) << "x";
  ImagePHashConfig cfg;
  cfg.DebugSaveImageFolder = blocked;
  EXPECT_EQ(Run(img, cfg).data, plain.data);
  ASSERT_EQ(logged_.size(), 4u);
  for (const auto& l : logged_) {
    EXPECT_EQ(l.msg, "could not create directories");
    EXPECT_EQ(l.field, "Directory");
    EXPECT_EQ(l.value, blocked);
    EXPECT_FALSE(l.error.empty());
  }

  // One stage's file name is taken by a folder.
  logged_.clear();
  cfg.DebugSaveImageFolder = dir_.string();
  const auto taken = dir_ / "image.phash.layer.1.0.resized.png";
  std::filesystem::create_directories(taken);
  EXPECT_EQ(Run(img, cfg).data, plain.data);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].msg, "could not create image file");
  EXPECT_EQ(logged_[0].field, "Filename");
  EXPECT_EQ(logged_[0].value, taken.string());
  EXPECT_TRUE(IsPng(dir_ / "image.phash.layer.1.0.blurred.png"));

  // A picture the encoder refuses (no pixels at all).
  logged_.clear();
  std::filesystem::remove_all(dir_);
  Run(Image(PixelFormat::kNRGBA8, Rect{}), cfg);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].msg, "could not encode png");
  EXPECT_EQ(logged_[0].field, "Filename");
  EXPECT_EQ(logged_[0].value, (dir_ / "image.phash.layer.1.0.original.png").string());
}

std::string Sha256Hex(const std::vector<uint8_t>& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Stored hashes must not drift: this synthetic picture's hash is pinned. A
// failure here means every hash the application has stored would change.
TEST(PHashMathTest, Golden) {
  Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 200, 150}, [](int x, int y) {
    if (x < 6 || y < 4) return Px(0, 0, 0, 0);
    if (x >= 190 || y >= 141) return Px(255, 255, 255, 255);
    return Px(x * 255 / 199, y * 255 / 149, (x + y) * 7 % 256, 40 + (x * 3 + y * 5) % 216);
  });
  PictureHash h = Hash(img);
  EXPECT_EQ(h.region, (Rect{0, 0, 182, 135}));
  EXPECT_EQ(h.value, "80455951557df957f9ace9aca9aca902");
  EXPECT_EQ(Sha256Hex(h.data), "a74dd26c2f5c696d3b6f139ff9a00e36bd36d787bbd8522655fecbc9e16324b1");
  EXPECT_EQ(fmt::format("{:a}", h.continuous[0][0]), "0x1.e4be4p+18");
  EXPECT_EQ(fmt::format("{:a}", h.continuous[3][9]), "-0x1.8af301b02e0f8p+5");

  ImagePHashConfig sharp;
  sharp.BlurSigma = 0;
  PictureHash s = Hash(img, sharp);
  EXPECT_EQ(s.value, "80455951557df957f9ace9aca9aca902");
  EXPECT_EQ(Sha256Hex(s.data), "dbd5ee0fb53822cd4edd91e16bdfb0b832bae1b95583143cb5129e3e1ea18d43");
  EXPECT_EQ(fmt::format("{:a}", s.continuous[3][9]), "-0x1.8607644bf0bdfp+5");
}

}  // namespace
}  // namespace vexo::hashing
