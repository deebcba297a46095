#include "hashing/imageio/image.h"

#include <gtest/gtest.h>

#include "hashing/imageio/memory_budget.h"

namespace vexo::imageio {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// An RGBA picture of `mib` MiB, one row of 1 MiB each.
Image Picture(int mib) { return Image(PixelFormat::kNRGBA8, Rect{0, 0, 1 << 18, mib}); }

// Large buffers go back to the next picture of about their size, within the
// bounds on what is kept, until the idle trim frees them.
TEST(PictureBuffers, LargeOnesAreKeptForTheNextPictureOfAboutTheirSize) {
  FreeKeptPictureBuffers();
  const uint8_t* first;
  {
    Image a = Picture(16);
    first = a.data();
  }
  EXPECT_EQ(KeptPictureBufferBytes(), 16 * kMiB);
  {
    // More than twice smaller: a buffer of its own.
    Image small = Picture(7);
    EXPECT_NE(small.data(), first);
    Image larger = Picture(17);
    EXPECT_NE(larger.data(), first);
    Image same = Picture(9);
    EXPECT_EQ(same.data(), first);
    EXPECT_EQ(KeptPictureBufferBytes(), 0u);
    // Written through to its end, as a decoder does.
    same.Row(8)[same.stride() - 1] = 1;
  }
  // Small pictures are not kept; of three large ones the oldest (the 16 MiB
  // one, given back first) is freed.
  EXPECT_EQ(KeptPictureBufferBytes(), (17 + 16) * kMiB);
  { Image a = Picture(20); }
  EXPECT_EQ(KeptPictureBufferBytes(), (17 + 20) * kMiB);
  {
    // Past the bound on the bytes kept: the others make room, and one larger
    // than the bound is not kept at all.
    Image big = Picture(250);
    Image huge = Picture(300);
  }
  EXPECT_EQ(KeptPictureBufferBytes(), 250 * kMiB);
  ReturnFreeMemoryToSystem();
  EXPECT_EQ(KeptPictureBufferBytes(), 0u);
}

}  // namespace
}  // namespace vexo::imageio
