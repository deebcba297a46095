#include "hashing/imageio/image.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vexo::imageio {

namespace {

// Buffers from this size on are laid out on huge pages where the system
// offers them: a decoder writes every byte of a fresh buffer once, and with
// 4 KiB pages the faults of that first touch cost a fifth as much as
// decoding a JPEG does.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugePagesFrom = 4 * kHugePage;

// Throws std::bad_alloc when out of memory; freed with std::free.
uint8_t* AllocatePixels(size_t bytes) {
  void* p = nullptr;
  if (bytes < kHugePagesFrom) {
    p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the buffer works the same.
  (void)madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return static_cast<uint8_t*>(p);
}

}  // namespace

void Image::FreePixels::operator()(uint8_t* p) const { std::free(p); }

Image::Image(PixelFormat format, Rect bounds) : format_(format), bounds_(bounds) {
  if (bounds_.Empty()) {
    bounds_ = Rect{bounds.x0, bounds.y0, bounds.x0, bounds.y0};
    return;
  }
  stride_ = BytesPerPixel(format) * static_cast<size_t>(bounds_.Width());
  data_.reset(AllocatePixels(stride_ * static_cast<size_t>(bounds_.Height())));
}

Image::Image(PixelFormat format, Rect bounds, MemoryReservation memory) : Image(format, bounds) {
  memory_ = std::move(memory);
}

Image& Image::operator=(Image&& o) noexcept {
  if (this != &o) {
    data_.reset();  // freed before its reservation is given back
    format_ = o.format_;
    bounds_ = o.bounds_;
    stride_ = std::exchange(o.stride_, 0);
    memory_ = std::move(o.memory_);
    data_ = std::move(o.data_);
  }
  return *this;
}

RGBA64 Image::At16(int x, int y) const {
  const uint8_t* p = Row(y) + static_cast<size_t>(x - bounds_.x0) * BytesPerPixel(format_);
  switch (format_) {
    case PixelFormat::kNRGBA8:
      return PremultiplyN8(NRGBA8{p[0], p[1], p[2], p[3]});
    case PixelFormat::kNRGBA16: {
      uint16_t c[4];
      std::memcpy(c, p, sizeof c);
      return PremultiplyN16(c[0], c[1], c[2], c[3]);
    }
    case PixelFormat::kRGBA8:
      return RGBA64{p[0] * 0x101u, p[1] * 0x101u, p[2] * 0x101u, p[3] * 0x101u};
  }
  return RGBA64{};
}

NRGBA8 Image::AtN8(int x, int y) const {
  if (format_ == PixelFormat::kNRGBA8) {
    const uint8_t* p = Row(y) + static_cast<size_t>(x - bounds_.x0) * 4;
    return NRGBA8{p[0], p[1], p[2], p[3]};
  }
  return UnpremultiplyTo8(At16(x, y));
}

}  // namespace vexo::imageio
