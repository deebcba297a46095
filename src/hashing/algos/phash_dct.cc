#include "hashing/algos/phash_dct.h"

#include "hashing/algos/dct_table.h"

namespace vexo::hashing::phash {

std::array<double, 64> Dct8x8(const std::array<uint8_t, kPixels>& plane) {
  // Only the 8 lowest frequencies of each row feed the kept block. Every sum
  // adds its terms in the order of n, as stored hashes were computed; the
  // loops run over n outermost only so that the independent sums advance
  // side by side instead of each waiting on its own previous addition.
  double rows[kSide][8];
  for (int v = 0; v < kSide; ++v) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int n = 0; n < kSide; ++n) {
      const double x = static_cast<double>(plane[v * kSide + n]);
      for (int u = 0; u < 8; ++u) s[u] += x * kDctCos[u][n];
    }
    for (int u = 0; u < 8; ++u) rows[v][u] = s[u];
  }
  double s[8][8] = {};
  for (int n = 0; n < kSide; ++n) {
    for (int k = 0; k < 8; ++k) {
      for (int u = 0; u < 8; ++u) s[k][u] += rows[n][u] * kDctCos[k][n];
    }
  }
  std::array<double, 64> out;
  for (int k = 0; k < 8; ++k) {
    for (int u = 0; u < 8; ++u) out[8 * k + u] = s[k][u];
  }
  return out;
}

}  // namespace vexo::hashing::phash
