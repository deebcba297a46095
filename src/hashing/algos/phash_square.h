// The 64 x 64 working picture that the stages of the perceptual hash pass on
// from the resize to the colour conversion.
#pragma once

#include <cstdint>
#include <vector>

namespace vexo::hashing::phash {

inline constexpr int kSide = 64;
inline constexpr int kPixels = kSide * kSide;

// How the pixels of a 64 x 64 working picture are held.
enum class SquareForm : uint8_t {
  kNRGBA8,   // non-premultiplied 8-bit: a 64 x 64 cut, or blur output
  kRGBA8,    // premultiplied 8-bit: resampled from 8-bit samples
  kNRGBA16,  // non-premultiplied 16-bit: a 64 x 64 16-bit picture used as it is
  kRGBA16,   // premultiplied 16-bit: resampled from 16-bit samples
  kYCbCrA,   // Y, Cb, Cr and alpha: the blank picture
};

struct Square {
  SquareForm form = SquareForm::kNRGBA8;
  // Four channels per pixel, rows top to bottom, x fastest.
  std::vector<uint16_t> px = std::vector<uint16_t>(kPixels * 4);
};

// The picture hashed when no content is found: every channel 0.
inline Square BlankSquare() {
  Square sq;
  sq.form = SquareForm::kYCbCrA;
  return sq;
}

}  // namespace vexo::hashing::phash
