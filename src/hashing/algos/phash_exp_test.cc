#include "hashing/algos/phash_exp.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vexo::hashing {
namespace {

TEST(PHashExpTest, PortableExp) {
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

}  // namespace
}  // namespace vexo::hashing
