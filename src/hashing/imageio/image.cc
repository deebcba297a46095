#include "hashing/imageio/image.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vexo::imageio {

namespace {

// Buffers from this size on are laid out on huge pages where the system
// offers them, and kept for the next picture once freed: a decoder writes
// every byte of a fresh buffer once, and the system's faulting and zeroing of
// a fresh 4000 x 3000 picture cost a fifth as much as decoding it as JPEG.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLargeBuffer = 4 * kHugePage;

// Freed large buffers waiting for a picture of about their size. Few and
// bounded: they lie outside the picture memory budget, and the pictures of
// one stream mostly come from one camera, so one buffer per hashing worker
// is the common need.
constexpr size_t kMaxKept = 2;
constexpr size_t kMaxKeptBytes = size_t{256} << 20;

struct KeptBuffers {
  std::mutex mu;
  std::vector<std::pair<uint8_t*, size_t>> buffers;  // oldest first
  size_t bytes = 0;
};

KeptBuffers& Kept() {
  static auto* kept = new KeptBuffers();  // lives for the whole process
  return *kept;
}

// A kept buffer of at least `bytes` and at most twice that, or null.
std::pair<uint8_t*, size_t> TakeKept(size_t bytes) {
  KeptBuffers& k = Kept();
  std::lock_guard l(k.mu);
  for (auto it = k.buffers.begin(); it != k.buffers.end(); ++it) {
    if (it->second >= bytes && it->second / 2 <= bytes) {
      const auto found = *it;
      k.buffers.erase(it);
      k.bytes -= found.second;
      return found;
    }
  }
  return {nullptr, 0};
}

// Keeps the buffer, making room by freeing the oldest; frees it instead when
// it is too large to keep.
void Keep(uint8_t* p, size_t bytes) {
  if (bytes > kMaxKeptBytes) {
    std::free(p);
    return;
  }
  std::vector<uint8_t*> unkept;
  {
    KeptBuffers& k = Kept();
    std::lock_guard l(k.mu);
    while (!k.buffers.empty() &&
           (k.buffers.size() >= kMaxKept || k.bytes + bytes > kMaxKeptBytes)) {
      unkept.push_back(k.buffers.front().first);
      k.bytes -= k.buffers.front().second;
      k.buffers.erase(k.buffers.begin());
    }
    k.buffers.emplace_back(p, bytes);
    k.bytes += bytes;
  }
  for (uint8_t* u : unkept) std::free(u);
}

// Throws std::bad_alloc when out of memory. Returns the buffer and its
// capacity, which may exceed `bytes` for a kept buffer.
std::pair<uint8_t*, size_t> AllocatePixels(size_t bytes) {
  void* p = nullptr;
  if (bytes < kLargeBuffer) {
    p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return {static_cast<uint8_t*>(p), bytes};
  }
  if (auto kept = TakeKept(bytes); kept.first) return kept;
  if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the buffer works the same.
  (void)madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return {static_cast<uint8_t*>(p), bytes};
}

}  // namespace

void Image::FreePixels::operator()(uint8_t* p) const {
  if (capacity >= kLargeBuffer) {
    Keep(p, capacity);
  } else {
    std::free(p);
  }
}

void FreeKeptPictureBuffers() {
  std::vector<std::pair<uint8_t*, size_t>> buffers;
  {
    KeptBuffers& k = Kept();
    std::lock_guard l(k.mu);
    buffers.swap(k.buffers);
    k.bytes = 0;
  }
  for (const auto& b : buffers) std::free(b.first);
}

size_t KeptPictureBufferBytes() {
  KeptBuffers& k = Kept();
  std::lock_guard l(k.mu);
  return k.bytes;
}

Image::Image(PixelFormat format, Rect bounds) : format_(format), bounds_(bounds) {
  if (bounds_.Empty()) {
    bounds_ = Rect{bounds.x0, bounds.y0, bounds.x0, bounds.y0};
    return;
  }
  stride_ = BytesPerPixel(format) * static_cast<size_t>(bounds_.Width());
  const auto [p, capacity] = AllocatePixels(stride_ * static_cast<size_t>(bounds_.Height()));
  data_ = std::unique_ptr<uint8_t, FreePixels>(p, FreePixels{capacity});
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
