#include "hashing/algos/phash_blur.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexo::hashing {
namespace {

using phash::Square;
using phash::SquareForm;

TEST(PHashBlurTest, Blur) {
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

}  // namespace
}  // namespace vexo::hashing
