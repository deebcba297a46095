#include "hashing/algos/phash_discretise.h"

#include <gtest/gtest.h>

#include <array>

namespace vexo::hashing {
namespace {

TEST(PHashDiscretiseTest, Discretise) {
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

}  // namespace
}  // namespace vexo::hashing
