#include "hashing/imageio/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexo::imageio {

Result<FileSource> FileSource::FromFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrnoError(errno);
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  return FileSource(fd, static_cast<uint64_t>(st.st_size));
}

Result<size_t> FileSource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  size_t done = 0;
  auto* out = static_cast<uint8_t*>(buf);
  while (done < n) {
    ssize_t r = pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Result<size_t> MemorySource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  if (offset >= bytes_.size()) return size_t{0};
  size_t count = std::min<uint64_t>(n, bytes_.size() - offset);
  std::memcpy(buf, bytes_.data() + offset, count);
  return count;
}

Error SourceReader::ReadFull(void* buf, size_t n) {
  auto r = src_.ReadAt(pos_, buf, n);
  if (!r.ok()) return r.error();
  if (*r != n) return Error::New("unexpected end of data");
  pos_ += n;
  return {};
}

Result<size_t> SourceReader::Read(void* buf, size_t n) {
  auto r = src_.ReadAt(pos_, buf, n);
  if (r.ok()) pos_ += *r;
  return r;
}

}  // namespace vexo::imageio
