// Decoded pictures as every stage of the hashing pipeline sees them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hashing/imageio/memory_budget.h"

namespace vexo::imageio {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Inclusive minimum corner, exclusive maximum corner.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  int Width() const { return x1 - x0; }
  int Height() const { return y1 - y0; }
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  bool Contains(Point p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
  Rect Intersect(const Rect& o) const {
    Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    if (r.Empty()) return Rect{};
    return r;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// 16-bit alpha-premultiplied colour, 0..65535 per channel.
struct RGBA64 {
  uint32_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const RGBA64&, const RGBA64&) = default;
};

// Non-premultiplied 8-bit colour.
struct NRGBA8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const NRGBA8&, const NRGBA8&) = default;
};

enum class PixelFormat : uint8_t {
  kNRGBA8,   // 4 bytes per pixel, R G B A, not premultiplied
  kNRGBA16,  // 4 uint16_t per pixel in native byte order, not premultiplied
  kRGBA8,    // 4 bytes per pixel, alpha-premultiplied (resampler output)
};

// A picture with its own bounds: pixel (bounds.x0, bounds.y0) is stored first,
// rows are `stride` bytes apart. Layers of layered documents keep their place on
// the canvas through the bounds. The buffer is not zero-initialised on
// allocation: decoders write every byte. A picture may carry the reservation
// of picture memory that pays for its buffer; it is given back only once the
// buffer is freed.
class Image {
 public:
  Image() = default;
  Image(PixelFormat format, Rect bounds);
  // As above, the buffer paid for by `memory`.
  Image(PixelFormat format, Rect bounds, MemoryReservation memory);
  Image(Image&& o) noexcept = default;
  Image& operator=(Image&& o) noexcept;

  static size_t BytesPerPixel(PixelFormat f) { return f == PixelFormat::kNRGBA16 ? 8 : 4; }

  PixelFormat format() const { return format_; }
  const Rect& bounds() const { return bounds_; }
  int Width() const { return bounds_.Width(); }
  int Height() const { return bounds_.Height(); }
  bool Empty() const { return bounds_.Empty(); }
  size_t stride() const { return stride_; }
  size_t SizeBytes() const { return stride_ * static_cast<size_t>(std::max(0, Height())); }

  uint8_t* Row(int y) { return data_.get() + static_cast<size_t>(y - bounds_.y0) * stride_; }
  const uint8_t* Row(int y) const {
    return data_.get() + static_cast<size_t>(y - bounds_.y0) * stride_;
  }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }

  // The pixel at (x, y) as 16-bit premultiplied colour; (x, y) must lie in bounds.
  RGBA64 At16(int x, int y) const;
  // The pixel at (x, y) as non-premultiplied 8-bit colour, converted through
  // the 16-bit premultiplied form where the layout is not NRGBA8 already.
  NRGBA8 AtN8(int x, int y) const;

  // Bytes of picture memory reserved for the buffer.
  uint64_t ReservedBytes() const { return memory_.bytes(); }

 private:
  PixelFormat format_ = PixelFormat::kNRGBA8;
  Rect bounds_;
  size_t stride_ = 0;
  struct FreePixels {
    size_t capacity;  // bytes of the buffer, at least SizeBytes()
    void operator()(uint8_t* p) const;
  };
  // Declared before the buffer so that it is released after it.
  MemoryReservation memory_;
  std::unique_ptr<uint8_t, FreePixels> data_;
};

// Large picture buffers (8 MiB and more) are not handed back when their
// picture goes: the last two, of up to 256 MiB together, are kept for the
// next pictures of about their size, which then skip the system's work of
// providing fresh memory. They are outside the picture memory budget, and
// freed by FreeKeptPictureBuffers, which the budget's idle trim calls.
void FreeKeptPictureBuffers();
// Bytes of the buffers kept.
size_t KeptPictureBufferBytes();

// Colour-model conversions shared by the pipeline.
inline RGBA64 PremultiplyN8(NRGBA8 c) {
  uint32_t a = c.a;
  uint32_t r = c.r * 0x101u * a / 0xff;
  uint32_t g = c.g * 0x101u * a / 0xff;
  uint32_t b = c.b * 0x101u * a / 0xff;
  return RGBA64{r, g, b, a * 0x101u};
}

inline RGBA64 PremultiplyN16(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return RGBA64{r * a / 0xffff, g * a / 0xffff, b * a / 0xffff, a};
}

inline NRGBA8 UnpremultiplyTo8(RGBA64 c) {
  if (c.a == 0xffff) {
    return NRGBA8{uint8_t(c.r >> 8), uint8_t(c.g >> 8), uint8_t(c.b >> 8), 0xff};
  }
  if (c.a == 0) return NRGBA8{};
  uint32_t r = c.r * 0xffff / c.a;
  uint32_t g = c.g * 0xffff / c.a;
  uint32_t b = c.b * 0xffff / c.a;
  return NRGBA8{uint8_t(r >> 8), uint8_t(g >> 8), uint8_t(b >> 8), uint8_t(c.a >> 8)};
}

}  // namespace vexo::imageio
