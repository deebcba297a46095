#include "hashing/algos/phash_dct.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "hashing/algos/dct_table.h"
#include "hashing/algos/phash_discretise.h"

namespace vexo::hashing {
namespace {

TEST(PHashDctTest, Dct) {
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

// Stored hashes depend on every bit of the transform, so it must be the sums
// exactly as defined: rows first, each sum adding its terms in order of n.
TEST(PHashDctTest, BitForBitTheSumsInOrder) {
  std::mt19937 rng(11);
  std::array<uint8_t, phash::kPixels> plane;
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  double rows[64][8];
  for (int v = 0; v < 64; ++v) {
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int n = 0; n < 64; ++n)
        s += static_cast<double>(plane[v * 64 + n]) * phash::kDctCos[u][n];
      rows[v][u] = s;
    }
  }
  const auto d = phash::Dct8x8(plane);
  for (int k = 0; k < 8; ++k) {
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int n = 0; n < 64; ++n) s += rows[n][u] * phash::kDctCos[k][n];
      EXPECT_EQ(std::bit_cast<uint64_t>(d[8 * k + u]), std::bit_cast<uint64_t>(s)) << k << "," << u;
    }
  }
}

// Stored hashes were computed with these exact cosines, not with the nearest
// doubles to the true ones: every bit of a hash that rounding decides depends
// on the last bits of the table, so it must equal the reference bit for bit.
TEST(PHashDctTest, CosineTableEqualsTheStoredHashesCosines) {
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

}  // namespace
}  // namespace vexo::hashing
