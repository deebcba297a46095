// Per-format decoders behind Decode() and the helpers they share. Internal to
// the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "base/result.h"
#include "hashing/imageio/image.h"
#include "hashing/imageio/source.h"

namespace vexo::imageio::internal {

Result<Image> DecodePng(const ByteSource& src);
Result<Image> DecodeJpeg(const ByteSource& src);
Result<Image> DecodeGif(const ByteSource& src);
Result<Image> DecodeBmp(const ByteSource& src);
Result<Image> DecodeTiff(const ByteSource& src);

// Bytes of the buffer of a picture of width x height pixels in `format`.
uint64_t PictureBytes(PixelFormat format, int64_t width, int64_t height);

// A picture of the given size with its origin at (0, 0), checked against the
// size caps, its buffer paid for from the process's picture memory. The
// decoder's own buffers that grow with the picture (`working_bytes`: library
// state, rows, tiles) are reserved in the same step, so that a decode never
// waits for memory while holding some; their share goes to *working, which
// the decoder keeps until those buffers are freed. Fails with the context's
// error when it ends while waiting for memory; an allocation failure is an
// error, not an exception.
Result<Image> AllocateImage(const Context& ctx, PixelFormat format, int64_t width, int64_t height,
                            uint64_t working_bytes = 0, MemoryReservation* working = nullptr);

// Sequential reads for the libraries' C callbacks, in blocks large enough that
// a file source costs few system calls; a source in memory is not copied.
// Nothing here throws or jumps: a callback asks, gets a count, and raises its
// library's error itself, so no C++ object is live in a frame a longjmp
// crosses.
class BufferedReader {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  explicit BufferedReader(const ByteSource& src, uint64_t offset = 0);

  // Copies up to n bytes; fewer only at the end of the data or on a read
  // error (then failed() turns true and the error is kept).
  size_t Read(void* out, size_t n);
  // Points at up to `want` buffered bytes without copying (refilling first
  // when empty); returns the count available, 0 at the end or on error.
  size_t Peek(const uint8_t** data, size_t want);
  void Consume(size_t n) { start_ += n; }
  void Skip(uint64_t n);

  bool failed() const { return static_cast<bool>(error_); }
  const Error& error() const { return error_; }
  // Offset in the source of the next byte Read would return.
  uint64_t Position() const { return base_ + start_; }
  const ByteSource& source() const { return src_; }

 private:
  bool Refill();

  const ByteSource& src_;
  // A source already in memory is read in place; others through buf_.
  std::span<const uint8_t> memory_;
  std::unique_ptr<uint8_t[]> buf_;
  const uint8_t* data_ = nullptr;  // the current block
  uint64_t base_;     // source offset of data_[0]
  size_t start_ = 0;  // next unread byte in data_
  size_t end_ = 0;    // bytes valid in data_
  Error error_;
};

// Rewrites `count` alpha-premultiplied RGBA pixels in place as
// non-premultiplied, rounding to nearest; T is uint8_t or uint16_t (samples
// in native byte order).
template <typename T>
void UnpremultiplyRow(T* px, size_t count) {
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>);
  // (max * max + max / 2) fits 32 bits for both sample sizes.
  constexpr uint32_t kMax = std::numeric_limits<T>::max();
  for (size_t i = 0; i < count; ++i, px += 4) {
    const uint32_t a = px[3];
    if (a == kMax) continue;
    if (a == 0) {
      px[0] = px[1] = px[2] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = (px[c] * kMax + a / 2) / a;
      px[c] = static_cast<T>(v > kMax ? kMax : v);
    }
  }
}

}  // namespace vexo::imageio::internal
