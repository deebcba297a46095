/*
 * Implements the bounds checks and window handling behind ByteCursor. Reads check the remaining
 * range, make the bytes available through Fill, copy or view them, and only then advance the
 * position. Over memory the window is the whole range; over a source it is a buffer that Fill
 * reloads at the current position.
 */
#include "base/byte_cursor.h"

#include <algorithm>

namespace vexo {

const Error& ErrShortData() {
  static const Error& e = Immortal(Error::Fixed("ErrShortData", "unexpected end of data"));
  return e;
}

ByteCursor::ByteCursor(const RandomAccessBytes* src, std::span<const uint8_t> memory,
                       uint64_t begin, uint64_t end, Error short_data)
    : src_(src),
      window_(memory),
      window_at_(begin),
      begin_(begin),
      pos_(begin),
      end_(end),
      short_(std::move(short_data)) {}

ByteCursor::ByteCursor(std::span<const uint8_t> bytes, Error short_data)
    : ByteCursor(nullptr, bytes, 0, bytes.size(), std::move(short_data)) {}

// Limiting begin by the clamped end keeps the range valid: begin 50 and end 20 over 100 bytes give
// the empty range [20, 20).
ByteCursor::ByteCursor(const RandomAccessBytes& src, uint64_t begin, uint64_t end, Error short_data)
    : ByteCursor(&src, {}, std::min(begin, std::min(end, src.Size())), std::min(end, src.Size()),
                 std::move(short_data)) {}

Error ByteCursor::Seek(uint64_t pos) {
  if (pos < begin_ || pos > end_) return short_;
  pos_ = pos;
  return {};
}

Error ByteCursor::Skip(uint64_t n) {
  // Comparing with Remaining() avoids computing pos_ + n, which could wrap around.
  if (n > Remaining()) return short_;
  pos_ += n;
  return {};
}

Error ByteCursor::Fill(size_t n) {
  if (InWindow() >= n) return {};
  if (src_ == nullptr) return short_;  // memory: the window is all there is
  // Reads ahead up to a window but not past end_: n = 4 with 100 bytes remaining asks for 100.
  const size_t want =
      static_cast<size_t>(std::max<uint64_t>(n, std::min<uint64_t>(kWindow, Remaining())));
  if (buf_.size() < want) buf_.resize(want);
  // Dropped before the read, because a failed ReadAt may already have overwritten buf_.
  window_ = {};
  ASSIGN_OR_RETURN(size_t got, src_->ReadAt(pos_, buf_.data(), want));
  window_at_ = pos_;
  window_ = std::span<const uint8_t>(buf_.data(), got);
  return got < n ? short_ : Error();
}

Error ByteCursor::Read(void* out, size_t n) {
  if (n > Remaining()) return short_;
  if (n == 0) return {};
  if (src_ != nullptr && n >= kWindow && InWindow() < n) {
    ASSIGN_OR_RETURN(size_t got, src_->ReadAt(pos_, out, n));
    if (got != n) return short_;
    pos_ += n;
    return {};
  }
  RETURN_IF_ERROR(Fill(n));
  std::memcpy(out, window_.data() + WindowOffset(), n);
  pos_ += n;
  return {};
}

Result<size_t> ByteCursor::ReadSome(void* out, size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, Remaining()));
  if (n == 0) return size_t{0};
  if (InWindow() == 0) {
    if (src_ == nullptr) return size_t{0};
    if (n >= kWindow) {
      ASSIGN_OR_RETURN(size_t got, src_->ReadAt(pos_, out, n));
      pos_ += got;
      return got;
    }
    // A source that ends before its size said leaves a short window.
    Error e = Fill(n);
    // Short data is no failure here: the window still holds whatever arrived, and that is returned
    // below.
    if (e && e != short_) return e;
  }
  n = std::min(n, InWindow());
  if (n > 0) std::memcpy(out, window_.data() + WindowOffset(), n);
  pos_ += n;
  return n;
}

Result<std::span<const uint8_t>> ByteCursor::Bytes(size_t n) {
  if (InWindow() < n) {
    if (n > Remaining()) return short_;
    RETURN_IF_ERROR(Fill(n));
  }
  std::span<const uint8_t> view = window_.subspan(WindowOffset(), n);
  pos_ += n;
  return view;
}

Result<ByteCursor> ByteCursor::Sub(uint64_t n) {
  if (n > Remaining()) return short_;
  ByteCursor sub = Slice(pos_, pos_ + n);
  pos_ += n;
  return sub;
}

ByteCursor ByteCursor::Slice(uint64_t begin, uint64_t end) const {
  // End is clamped first so that begin can be held below it: Slice(40, 20) of [10, 18) becomes the
  // empty [18, 18).
  end = std::clamp(end, begin_, end_);
  begin = std::clamp(begin, begin_, end);
  if (src_ == nullptr) {
    return ByteCursor(nullptr, window_.subspan(begin - window_at_, end - begin), begin, end,
                      short_);
  }
  return ByteCursor(src_, {}, begin, end, short_);
}

}  // namespace vexo
