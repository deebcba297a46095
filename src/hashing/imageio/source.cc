/*
 * Serves positioned reads from a regular file or a memory buffer, checking the bound context
 * before touching data. A file's size is captured once at open and fixes the ceiling for later
 * reads: that size plus a growth allowance. A read clipped at the ceiling probes past it, to tell
 * a file that ended from one that kept growing.
 */
#include "hashing/imageio/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vexo::imageio {

namespace {

// Long reads are cut into slices so that they notice the context ending.
constexpr size_t kReadSlice = size_t{8} << 20;
constexpr uint64_t kMinGrowthAllowance = uint64_t{64} << 20;

}  // namespace

uint64_t GrowthAllowance(uint64_t size_at_open) {
  // The floor wins up to 256 MiB; a 1 GiB file gets 256 MiB.
  return std::max(kMinGrowthAllowance, size_at_open / 4);
}

const Error& ErrFileGrew() {
  static const Error& e = Immortal(
      Error::New("the file grew while being read, further than a writer could plausibly add"));
  return e;
}

Result<FileSource> FileSource::FromFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrnoError(errno);
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  return FileSource(fd, static_cast<uint64_t>(st.st_size));
}

Result<size_t> FileSource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  RETURN_IF_ERROR(context().Err());
  const uint64_t allowance = GrowthAllowance(size_);
  // Saturates, because a wrapped sum would give a tiny limit.
  const uint64_t limit = size_ > std::numeric_limits<uint64_t>::max() - allowance
                             ? std::numeric_limits<uint64_t>::max()
                             : size_ + allowance;
  // Nothing at or past the limit is read; whether data lies there is probed.
  const size_t want =
      offset >= limit ? 0 : static_cast<size_t>(std::min<uint64_t>(n, limit - offset));
  size_t done = 0;
  auto* out = static_cast<uint8_t*>(buf);
  while (done < want) {
    const size_t slice = std::min(want - done, kReadSlice);
    ssize_t r = pread(fd_, out + done, slice, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (r == 0) return done;  // the end of the file
    done += static_cast<size_t>(r);
    // Not checked after the last slice, so bytes already read in full are not thrown away.
    if (done < want) {
      RETURN_IF_ERROR(context().Err());
    }
  }
  // With size 0, asking for 100 bytes at 10 below the 64 MiB limit gives want = 10, then a probe
  // at the limit; data there fails the whole read, those 10 bytes included.
  if (want < n && offset + done <= static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    // A few bytes, not one: some pseudo-files refuse reads of odd sizes.
    uint8_t probe[64];
    ssize_t r;
    do {
      r = pread(fd_, probe, sizeof probe, static_cast<off_t>(offset + done));
    } while (r < 0 && errno == EINTR);
    if (r > 0) return ErrFileGrew();
    if (r < 0) return ErrnoError(errno);
  }
  return done;
}

Result<size_t> MemorySource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  RETURN_IF_ERROR(context().Err());
  if (offset >= bytes_.size()) return size_t{0};
  // The check above keeps this subtraction from wrapping.
  size_t count = std::min<uint64_t>(n, bytes_.size() - offset);
  std::memcpy(buf, bytes_.data() + offset, count);
  return count;
}

}  // namespace vexo::imageio
