#include "hashing/algos/phash_dct.h"

#include <cstddef>

#include "hashing/algos/dct_table.h"
#include "hashing/algos/phash_vectors.h"

namespace vexo::hashing::phash {

namespace {

// kDctCos by sample: the eight cosines sample n meets, side by side.
inline constexpr auto kCosBySample = [] {
  std::array<std::array<double, 8>, kSide> t{};
  for (int n = 0; n < kSide; ++n) {
    for (int u = 0; u < 8; ++u) t[n][u] = kDctCos[u][n];
  }
  return t;
}();

// The eight sums of one row or column, four frequencies to a vector; each
// lane adds its terms in the order of n, as a scalar sum would.
using Quad = Doubles4;

[[gnu::always_inline]] inline std::array<double, 64> Dct8x8T(
    const std::array<uint8_t, kPixels>& plane) {
  // Only the 8 lowest frequencies of each row feed the kept block. Every sum
  // adds its terms in the order of n, as stored hashes were computed.
  // Four rows go side by side, so that each sum's additions, which must
  // wait for each other, overlap with those of the other sums.
  constexpr int kRowsAtOnce = 4;
  alignas(32) double rows[kSide][8];
  for (int v0 = 0; v0 < kSide; v0 += kRowsAtOnce) {
    Quad lo[kRowsAtOnce] = {}, hi[kRowsAtOnce] = {};
    for (int n = 0; n < kSide; ++n) {
      Quad c0, c1;
      LoadDoubles4(c0, &kCosBySample[static_cast<size_t>(n)][0]);
      LoadDoubles4(c1, &kCosBySample[static_cast<size_t>(n)][4]);
      for (int r = 0; r < kRowsAtOnce; ++r) {
        const double x = static_cast<double>(plane[static_cast<size_t>((v0 + r) * kSide + n)]);
        lo[r] += x * c0;
        hi[r] += x * c1;
      }
    }
    for (int r = 0; r < kRowsAtOnce; ++r) {
      StoreDoubles4(&rows[v0 + r][0], lo[r]);
      StoreDoubles4(&rows[v0 + r][4], hi[r]);
    }
  }
  Quad s[8][2] = {};
  for (int n = 0; n < kSide; ++n) {
    Quad r0, r1;
    LoadDoubles4(r0, &rows[n][0]);
    LoadDoubles4(r1, &rows[n][4]);
    for (int k = 0; k < 8; ++k) {
      const double c = kDctCos[k][n];
      s[k][0] += r0 * c;
      s[k][1] += r1 * c;
    }
  }
  std::array<double, 64> out;
  for (int k = 0; k < 8; ++k) {
    for (int u = 0; u < 4; ++u) {
      out[static_cast<size_t>(8 * k + u)] = s[k][0][u];
      out[static_cast<size_t>(8 * k + 4 + u)] = s[k][1][u];
    }
  }
  return out;
}

#if defined(__x86_64__)
// The same lanes in the processor's wider vectors where it has them.
__attribute__((target("avx2"))) std::array<double, 64> Dct8x8Avx2(
    const std::array<uint8_t, kPixels>& plane) {
  return Dct8x8T(plane);
}
#endif

}  // namespace

std::array<double, 64> Dct8x8(const std::array<uint8_t, kPixels>& plane) {
#if defined(__x86_64__)
  if (HasAvx2()) return Dct8x8Avx2(plane);
#endif
  return Dct8x8T(plane);
}

}  // namespace vexo::hashing::phash
