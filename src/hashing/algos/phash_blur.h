// The Gaussian blur of the working picture, in a fixed sequence of IEEE
// double operations.
#pragma once

#include "hashing/algos/phash_square.h"

namespace vexo::hashing::phash {

// Separable Gaussian blur on non-premultiplied 8-bit pixels, across then
// down, counting only the taps inside the picture; the result is kNRGBA8.
// sigma must be > 0.
Square GaussianBlur(const Square& in, double sigma);

}  // namespace vexo::hashing::phash
