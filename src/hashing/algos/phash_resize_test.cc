#include "hashing/algos/phash_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hashing/algos/phash_test_pictures.h"

namespace vexo::hashing {
namespace {

using namespace phash_test;
using phash::Square;
using phash::SquareForm;

TEST(PHashResizeTest, ResizeWeightsByHand) {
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

TEST(PHashResizeTest, ResizeSmallCases) {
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

TEST(PHashResizeTest, ResizeMatchesDefinition) {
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
TEST(PHashResizeTest, ResizeVeryLongSides) {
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

// The vector resamplers (the widest the processor has, and SSE2) against the
// scalar one, on the cases where they part ways: rows opaque (left as they
// are), translucent (premultiplied) and mixed within one block of eight or
// sixteen, widths that leave a tail after the last block or pair of blocks,
// crops away from the picture's origin, and each layout and input.
TEST(PHashResizeTest, ResizeVectorMatchesScalar) {
  std::mt19937 rng(29);
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{1, 3},   {7, 70},  {8, 9},    {9, 200},   {17, 40},  {31, 6},
                        {63, 17}, {65, 66}, {127, 31}, {333, 217}, {1001, 5}, {6007, 3}};
  for (Size s : sizes) {
    for (bool opaque : {false, true}) {
      // Row kinds by y % 4: opaque, translucent, opaque but one pixel, mostly
      // transparent; or every row opaque, which rows resampled together take
      // a shorter way through.
      auto alpha = [&](int y) -> int {
        if (opaque) return 255;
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
      const std::string where =
          std::to_string(s.w) + "x" + std::to_string(s.h) + (opaque ? " opaque" : "");
      for (PixelFormat f : {PixelFormat::kNRGBA8, PixelFormat::kRGBA8}) {
        Image img = Make8(f, bounds, [&](int, int y) {
          const int a = alpha(y);
          const int lim = f == PixelFormat::kRGBA8 ? a + 1 : 256;
          return Px(rng() % lim, rng() % lim, rng() % lim, a);
        });
        for (auto input : {phash::ResampleInput::kCutNRGBA8, phash::ResampleInput::kOwnLayout}) {
          Square want = phash::Resize64Scalar(img, area, input);
          for (Square got :
               {phash::Resize64(img, area, input), phash::Resize64Sse2(img, area, input)}) {
            EXPECT_EQ(got.form, want.form);
            EXPECT_EQ(got.px, want.px) << where << " format " << int(f) << " input " << int(input);
          }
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
}

// Premultiplication of every colour by every alpha, eight pixels at a time.
// Eight equal pixels resample to that pixel premultiplied, and a height of 64
// keeps each row apart, so each picture checks 64 rows of three colours.
TEST(PHashResizeTest, ResizePremultipliesEverySample) {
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
TEST(PHashResizeTest, ResizeWideSourcesOnEitherSideOfTheVectorLimit) {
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

}  // namespace
}  // namespace vexo::hashing
