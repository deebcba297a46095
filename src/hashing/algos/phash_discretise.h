// The 64-bit value of a list of 64 coefficients: one bit per coefficient,
// set above the median as a partial selection finds it.
#pragma once

#include <array>
#include <cstdint>

namespace vexo::hashing::phash {

// The threshold between the two halves of 64 values, as the partial
// selection leaves its work array.
double SelectionThreshold(const std::array<double, 64>& v);
// Bit 63 - i set when v[i] exceeds the threshold.
uint64_t Discretise(const std::array<double, 64>& v);

}  // namespace vexo::hashing::phash
