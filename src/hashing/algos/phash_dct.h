// The low-frequency block of the cosine transform of one plane.
#pragma once

#include <array>
#include <cstdint>

#include "hashing/algos/phash_square.h"

namespace vexo::hashing::phash {

// The top-left 8 x 8 block (entry 8 * v + u) of the unnormalised 2-D DCT-II of
// a 64 x 64 plane, rows first, each sum taken over n = 0..63 in order, with
// the cosines of dct_table.h.
std::array<double, 64> Dct8x8(const std::array<uint8_t, kPixels>& plane);

}  // namespace vexo::hashing::phash
