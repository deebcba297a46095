// The stored form of a continuous perceptual hash: a self-describing binary
// record holding the low-frequency coefficient grids and the size of the
// hashed region. Blobs are kept by the application for years and come back
// as match candidates, so the bytes written must never change and the reader
// must accept blobs from other writers of the same encoding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing {

// Coefficients in component order Y, Cb, Cr, alpha; entry 8 * v + u of a list
// is the coefficient of vertical frequency v and horizontal frequency u.
using ContinuousHash = std::array<std::array<double, 64>, 4>;

struct ImagePHashData {
  // Normally 4 lists of 64 values, but a blob from elsewhere may carry any
  // shape; the comparison decides what it can use.
  std::vector<std::vector<float>> Hash;
  int64_t ContentWidth = 0;
  int64_t ContentHeight = 0;

  friend bool operator==(const ImagePHashData&, const ImagePHashData&) = default;
};

// The blob of a hash: coefficients narrowed to single precision (nearest)
// with the region's width and height.
std::vector<uint8_t> ContinuousToBytes(const imageio::Rect& region, const ContinuousHash& hash);

// Writes any ImagePHashData in the same encoding.
std::vector<uint8_t> EncodeImagePHashData(const ImagePHashData& data);

// Reads a blob written by EncodeImagePHashData or by another writer of the
// encoding (other type numbering, definitions in another order, extra fields).
// Anything it cannot read fully is an error; nothing is guessed.
Result<ImagePHashData> ParseImagePHashData(std::span<const uint8_t> blob);

}  // namespace vexo::hashing
