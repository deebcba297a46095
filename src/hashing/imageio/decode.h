// Format recognition and decoding of pictures from their first bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hashing/imageio/image.h"
#include "hashing/imageio/source.h"

namespace vexo::imageio {

// Bytes SniffFormat needs to see to recognise every format.
inline constexpr size_t kSniffBytes = 16;

// "png", "jpeg", "gif", "bmp", "tiff", "psd", "psb", or "" when the bytes
// start no picture we handle.
std::string_view SniffFormat(std::span<const uint8_t> head);

struct DecodedImage {
  Image image;
  std::string format;  // as SniffFormat names it
};

// Recognises the format and decodes the picture (the first frame of a GIF,
// the merged picture of a Photoshop document). Fails on anything else.
Result<DecodedImage> Decode(const ByteSource& src);

// Writes the picture as a PNG file (debug images of the hasher).
Error EncodePngFile(const Image& img, const std::string& path);

}  // namespace vexo::imageio
