#include "hashing/algos/phash_discretise.h"

#include <utility>

namespace vexo::hashing::phash {

double SelectionThreshold(const std::array<double, 64>& v) {
  // Partial quickselect for position 32 with this exact pivot rule; the
  // threshold reads a[31] as the selection leaves it, which is part of the
  // stored format. Ends: a round that leaves both bounds unchanged has put a
  // strict maximum at `high`, so the next pivot splits below it.
  constexpr int kMid = 32;
  std::array<double, 64> a = v;
  int low = 0;
  int high = 63;
  while (low < high) {
    const int p = low / 2 + high / 2;
    const double pivot = a[p];
    std::swap(a[p], a[high]);
    int s = low;
    for (int j = low; j < high; ++j) {
      if (a[j] < pivot) {
        std::swap(a[s], a[j]);
        ++s;
      }
    }
    std::swap(a[high], a[s]);
    if (s < kMid) {
      low = s + 1;
    } else {
      high = s;
    }
  }
  return a[31] * 0.5 + 0.5 * a[32];
}

uint64_t Discretise(const std::array<double, 64>& v) {
  const double t = SelectionThreshold(v);
  uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) {
    if (v[i] > t) bits |= uint64_t{1} << (63 - i);
  }
  return bits;
}

}  // namespace vexo::hashing::phash
