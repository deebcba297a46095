// The working picture as Y, Cb, Cr and alpha planes, in the 16-bit fixed
// point of the JFIF formulas.
#pragma once

#include <array>
#include <cstdint>

#include "hashing/algos/phash_square.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing::phash {

// Y, Cb, Cr and alpha of every pixel, row by row. Every form is brought to
// non-premultiplied 8-bit through its 16-bit premultiplied value first; a
// kYCbCrA picture is taken as it is.
using Planes = std::array<std::array<uint8_t, kPixels>, 4>;
Planes ToYCbCrA(const Square& in);

// Y, Cb, Cr back to RGB in the same fixed point as the forward conversion,
// alpha passed through: how the stages that need RGB read a kYCbCrA pixel.
imageio::NRGBA8 YCbCrToNRGBA(uint16_t y, uint16_t cb, uint16_t cr, uint16_t a);

}  // namespace vexo::hashing::phash
