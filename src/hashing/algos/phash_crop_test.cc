/*
 * Checks the arithmetic that turns cutoff fractions into 16-bit limits, and the trimming and
 * clipping of the content rectangle.
 */
#include "hashing/algos/phash_crop.h"

#include <gtest/gtest.h>

namespace vexo::hashing {
namespace {

TEST(PHashCropTest, CropLimits) {
  ImagePHashConfig cfg;
  auto l = phash::CropLimitsFor(cfg);
  // 65535 * 0.05 is 3276.75 and 65535 * 0.95 is 62258.25; both are rounded down.
  EXPECT_EQ(l.minAlpha, 3276);
  EXPECT_EQ(l.maxWhite, 62258);
  cfg.NoCropWhite = true;
  cfg.AlphaCutoff = 2;
  l = phash::CropLimitsFor(cfg);
  EXPECT_EQ(l.minAlpha, 65535);
  EXPECT_EQ(l.maxWhite, 65535);
  cfg = {};
  // Both products come to -32767.5, which must end at 0 instead of wrapping around in 16 bits.
  cfg.AlphaCutoff = -0.5;
  cfg.WhiteCutoff = 1.5;
  l = phash::CropLimitsFor(cfg);
  EXPECT_EQ(l.minAlpha, 0);
  EXPECT_EQ(l.maxWhite, 0);
}

// The cut loses the content's outermost ring and stays inside the picture.
TEST(PHashCropTest, ContentCut) {
  using imageio::Rect;
  const Rect bounds{-5, 0, 100, 80};
  struct Case {
    Rect content, want;
  };
  // Right and bottom edges are exclusive. In the last row the ring comes off first, giving -8,-2
  // to 199,49, and clipping then leaves 49 as the one edge the trim decided.
  const Case cases[] = {
      {Rect{10, 20, 30, 25}, Rect{11, 21, 29, 24}},
      {Rect{10, 20, 13, 23}, Rect{11, 21, 12, 22}},  // three thick leaves one
      {Rect{10, 20, 12, 40}, Rect{}},                // two thick leaves nothing
      {Rect{}, Rect{}},                              // no content
      {Rect{-9, -3, 200, 50}, Rect{-5, 0, 100, 49}},
  };
  for (const Case& c : cases) {
    const Rect got = phash::ContentCut(c.content, bounds);
    EXPECT_EQ(got, c.want) << c.content.x0 << "," << c.content.y0 << " " << c.content.x1 << ","
                           << c.content.y1;
  }
}

}  // namespace
}  // namespace vexo::hashing
