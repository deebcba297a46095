#include "hashing/algos/phash_blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "hashing/algos/phash_exp.h"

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

// The blur is the arithmetic stored hashes were made with, so the fast one
// must give the same bits as the plain one: each output's sums in doubles,
// its taps from left to right, across and then down.
Square PlainBlur(const Square& in, double sigma) {
  const int radius = std::min(63, static_cast<int>(std::ceil(3 * sigma)));
  std::vector<double> w(static_cast<size_t>(radius) + 1);
  for (int d = 0; d <= radius; ++d) {
    w[d] = phash::PortableExp(-(double(d) * d) / (2 * sigma * sigma)) /
           (sigma * std::sqrt(2 * std::numbers::pi));
  }
  auto round = [](double v) {
    const double t = v + 0.5;
    return t < 1 ? 0 : t >= 255 ? 255 : static_cast<int>(t);
  };
  auto pass = [&](const std::vector<int>& src, bool across) {
    std::vector<int> dst(src.size());
    for (int l = 0; l < 64; ++l) {
      for (int x = 0; x < 64; ++x) {
        auto at = [&](int i) { return 4 * (across ? l * 64 + i : i * 64 + l); };
        double wc[3] = {0, 0, 0}, wa_sum = 0, w_sum = 0;
        for (int i = std::max(0, x - radius); i <= std::min(63, x + radius); ++i) {
          const double weight = w[std::abs(x - i)];
          w_sum += weight;
          const double wa = weight * src[at(i) + 3];
          for (int c = 0; c < 3; ++c) wc[c] += wa * src[at(i) + c];
          wa_sum += wa;
        }
        int* d = &dst[at(x)];
        if (wa_sum == 0) continue;
        for (int c = 0; c < 3; ++c) d[c] = round(wc[c] / wa_sum);
        d[3] = round(wa_sum / w_sum);
      }
    }
    return dst;
  };
  std::vector<int> px(in.px.begin(), in.px.end());
  px = pass(pass(px, true), false);
  Square out;
  out.form = SquareForm::kNRGBA8;
  std::copy(px.begin(), px.end(), out.px.begin());
  return out;
}

TEST(PHashBlurTest, GivesThePlainBlursBitsOnNoiseOfEveryAlpha) {
  std::mt19937 rng(5);
  for (double sigma : {0.3, 1.0, 2.5, 9.0}) {
    Square sq;
    sq.form = SquareForm::kNRGBA8;
    for (int i = 0; i < phash::kPixels; ++i) {
      // Opaque, transparent and translucent regions, and noise in colour.
      const int region = (i / 64 / 16 + i % 64 / 16) % 3;
      for (int c = 0; c < 3; ++c) sq.px[4 * i + c] = rng() % 256;
      sq.px[4 * i + 3] = region == 0 ? 255 : region == 1 ? 0 : rng() % 256;
    }
    EXPECT_EQ(phash::GaussianBlur(sq, sigma).px, PlainBlur(sq, sigma).px) << "sigma " << sigma;
  }
  // Opaque premultiplied pixels are their own non-premultiplied values.
  Square opaque;
  opaque.form = SquareForm::kRGBA8;
  for (int i = 0; i < phash::kPixels; ++i) {
    for (int c = 0; c < 3; ++c) opaque.px[4 * i + c] = rng() % 256;
    opaque.px[4 * i + 3] = 255;
  }
  Square plain = opaque;
  plain.form = SquareForm::kNRGBA8;
  EXPECT_EQ(phash::GaussianBlur(opaque, 0.3).px, PlainBlur(plain, 0.3).px);
}

}  // namespace
}  // namespace vexo::hashing
