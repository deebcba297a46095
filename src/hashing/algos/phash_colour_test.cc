#include "hashing/algos/phash_colour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace vexo::hashing {
namespace {

using phash::Square;
using phash::SquareForm;

TEST(PHashColourTest, ColourConversion) {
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

// An opaque 8-bit picture converts without the trip through the 16-bit
// premultiplied form; it must come out as that trip gives. One translucent
// pixel sends the same picture the long way.
TEST(PHashColourTest, OpaquePicturesConvertAsThroughThe16BitForm) {
  std::mt19937 rng(3);
  for (SquareForm form : {SquareForm::kNRGBA8, SquareForm::kRGBA8}) {
    Square opaque;
    opaque.form = form;
    for (int i = 0; i < phash::kPixels; ++i) {
      // Every 8-bit value in each channel, the rest at random.
      for (int c = 0; c < 3; ++c) opaque.px[4 * i + c] = i < 256 ? (i + 85 * c) % 256 : rng() % 256;
      opaque.px[4 * i + 3] = 255;
    }
    Square longWay = opaque;
    longWay.px[4 * (phash::kPixels - 1) + 3] = 254;
    const phash::Planes fast = phash::ToYCbCrA(opaque);
    const phash::Planes slow = phash::ToYCbCrA(longWay);
    for (int c = 0; c < 4; ++c) {
      EXPECT_TRUE(std::equal(fast[c].begin(), fast[c].end() - 1, slow[c].begin()))
          << "form " << int(form) << " plane " << c;
    }
  }
}

}  // namespace
}  // namespace vexo::hashing
