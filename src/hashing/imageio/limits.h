// Size caps every decoder applies to the dimensions a file claims, before any
// pixel buffer is allocated. A header is a few bytes; the buffer it asks for
// can be gigabytes, so nothing is trusted until it passes these checks.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vexo::imageio {

// Longest side accepted, in pixels.
inline constexpr int64_t kMaxImageSide = int64_t{1} << 17;
// Most pixels accepted in one picture (1 GiB at 8-bit RGBA).
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 28;

// Pictures up to this many pixels are decoded whatever their file size: the
// cost of a fake claim that small is bounded and harmless.
inline constexpr int64_t kSmallImagePixels = int64_t{1} << 22;

// Most pixels a byte of compressed data may stand for before a claimed size
// is taken for a decompression bomb, for coders without an exact bound
// (entropy-coded JPEG, LZW). Generous enough for flat real-world pictures.
inline constexpr int64_t kMaxPixelsPerByteJpeg = 4096;
inline constexpr int64_t kMaxPixelsPerByteGif = 4096;
// TIFF codecs differ too much for a pixel ratio (one fax bit can stand for a
// whole white row), so the bound is on decoded sample bytes per stored byte.
inline constexpr int64_t kMaxSampleBytesPerByteTiff = 4096;

// Deflate cannot expand data by more than this factor (258-byte matches coded
// in at least two bits).
inline constexpr int64_t kMaxDeflateRatio = 1032;

// Fails when a side is zero or negative, a side exceeds kMaxImageSide, or the
// area exceeds kMaxImagePixels; the message names the cap.
Error CheckImageSize(int64_t width, int64_t height);

// Fails when a picture of width × height pixels, larger than
// kSmallImagePixels, claims more than max_pixels_per_byte pixels for each byte
// of the source_bytes it is stored in.
Error CheckPixelsPerByte(int64_t width, int64_t height, uint64_t source_bytes,
                         int64_t max_pixels_per_byte);

}  // namespace vexo::imageio
