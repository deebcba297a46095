// ByteCursor: a bounded read position over bytes, for parsers of outside data.
//
// Every read is checked against the cursor's range [Begin(), End()): a read
// that would pass End() fails with the cursor's short-data error and moves
// nothing, so a parser can never read past what it was given, whatever sizes
// the data claims. Sub-cursors (Sub, Slice) cover part of their parent's range
// and cannot reach beyond it.
//
// A cursor sits either over bytes in memory (zero-copy) or over a
// RandomAccessBytes source such as an open file; then it reads through a
// window of at most kWindow bytes filled on demand, so a large file is
// streamed, never loaded whole. Positions are offsets in the underlying
// memory or source, the same for a cursor and its sub-cursors.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/result.h"

namespace vexo {

// Bytes read by offset, from wherever they live.
class RandomAccessBytes {
 public:
  virtual ~RandomAccessBytes() = default;
  // Total size in bytes.
  virtual uint64_t Size() const = 0;
  // Reads up to n bytes at offset into buf; returns the count read (short
  // only at the end of the bytes), or an error.
  virtual Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) const = 0;
};

// The default error of a read past the end of a cursor: "unexpected end of data".
const Error& ErrShortData();

class ByteCursor {
 public:
  // Reads from a source go through a window this large; longer reads go
  // straight to the caller's buffer.
  static constexpr size_t kWindow = 64 * 1024;

  // Over `bytes`, which the caller keeps alive. Positions start at 0.
  explicit ByteCursor(std::span<const uint8_t> bytes, Error short_data = ErrShortData());
  // Over [begin, end) of `src`, which the caller keeps alive, with both ends
  // clamped to the source's size.
  ByteCursor(const RandomAccessBytes& src, uint64_t begin, uint64_t end,
             Error short_data = ErrShortData());

  // Movable, not copyable: a copy would share a window it does not own.
  ByteCursor(ByteCursor&&) = default;
  ByteCursor& operator=(ByteCursor&&) = default;
  ByteCursor(const ByteCursor&) = delete;
  ByteCursor& operator=(const ByteCursor&) = delete;

  uint64_t Begin() const { return begin_; }
  uint64_t End() const { return end_; }
  uint64_t Position() const { return pos_; }
  uint64_t Remaining() const { return end_ - pos_; }

  // Moves to `pos`, which must lie in [Begin(), End()].
  Error Seek(uint64_t pos);
  Error Skip(uint64_t n);

  // Exactly n bytes into out.
  Error Read(void* out, size_t n);
  // Up to n bytes into out: fewer only at the end of the range or where a
  // source ends early; 0 at the end.
  Result<size_t> ReadSome(void* out, size_t n);
  // A view of the next n bytes, valid until the cursor is next used or
  // destroyed. Over a source the window grows to n: the caller bounds n.
  Result<std::span<const uint8_t>> Bytes(size_t n);

  // Checked fixed-width integers, big- or little-endian.
  template <std::integral T>
  Result<T> BE() {
    T v{};
    RETURN_IF_ERROR(ReadBE(&v));
    return v;
  }
  template <std::integral T>
  Result<T> LE() {
    T v{};
    RETURN_IF_ERROR(ReadLE(&v));
    return v;
  }
  // The same into *v, which is 0 after a failure.
  template <std::integral T>
  Error ReadBE(T* v) {
    return ReadInteger(v, std::endian::big);
  }
  template <std::integral T>
  Error ReadLE(T* v) {
    return ReadInteger(v, std::endian::little);
  }

  // A cursor over the next n bytes, which this one then passes over.
  Result<ByteCursor> Sub(uint64_t n);
  // A cursor over [begin, end) clamped to this cursor's range; this one does
  // not move.
  ByteCursor Slice(uint64_t begin, uint64_t end) const;

 private:
  // `memory` holds the bytes from `begin` on, never past `end`.
  ByteCursor(const RandomAccessBytes* src, std::span<const uint8_t> memory, uint64_t begin,
             uint64_t end, Error short_data);

  // Makes [pos_, pos_ + n) readable from window_, n <= Remaining().
  Error Fill(size_t n);
  // Where pos_ lies in the window, and how many window bytes follow it.
  size_t WindowOffset() const { return static_cast<size_t>(pos_ - window_at_); }
  // The window never holds bytes past end_.
  size_t InWindow() const {
    return pos_ - window_at_ < window_.size() ? window_.size() - WindowOffset() : 0;
  }

  template <std::integral T>
  Error ReadInteger(T* v, std::endian order) {
    *v = 0;
    if (InWindow() < sizeof(T)) {
      if (sizeof(T) > Remaining()) return short_;
      RETURN_IF_ERROR(Fill(sizeof(T)));
    }
    const uint8_t* b = window_.data() + WindowOffset();
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      const size_t at = order == std::endian::big ? i : sizeof(T) - 1 - i;
      u = static_cast<std::make_unsigned_t<T>>(u << 8 | b[at]);
    }
    pos_ += sizeof(T);
    *v = static_cast<T>(u);
    return {};
  }

  const RandomAccessBytes* src_;     // null over memory
  std::span<const uint8_t> window_;  // the memory itself, or buf_'s filled part
  uint64_t window_at_;               // the offset of window_[0]
  std::vector<uint8_t> buf_;         // window storage over a source
  uint64_t begin_, pos_, end_;
  Error short_;
};

}  // namespace vexo
