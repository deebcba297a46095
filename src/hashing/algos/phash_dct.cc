#include "hashing/algos/phash_dct.h"

#include "hashing/algos/dct_table.h"

namespace vexo::hashing::phash {

std::array<double, 64> Dct8x8(const std::array<uint8_t, kPixels>& plane) {
  // Only the 8 lowest frequencies of each row feed the kept block.
  double rows[kSide][8];
  for (int v = 0; v < kSide; ++v) {
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int n = 0; n < kSide; ++n)
        s += static_cast<double>(plane[v * kSide + n]) * kDctCos[u][n];
      rows[v][u] = s;
    }
  }
  std::array<double, 64> out;
  for (int k = 0; k < 8; ++k) {
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int n = 0; n < kSide; ++n) s += rows[n][u] * kDctCos[k][n];
      out[8 * k + u] = s;
    }
  }
  return out;
}

}  // namespace vexo::hashing::phash
