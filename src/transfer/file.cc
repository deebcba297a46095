/*
 * Gives file access over POSIX descriptors and returns failures as errors that name the operation
 * and the path. File::Open admits only regular files and yields an object that owns its descriptor
 * until Close or destruction; after that, reads, writes, seeks and the like report EBADF. Reads
 * and writes restart when a signal interrupts them, and both write methods share one loop that
 * carries on after short writes.
 */
#include "transfer/file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexo::transfer {

namespace {

// Takes the error number by value, so cleanup that runs while the caller returns cannot change
// what is reported.
Error pathError(std::string_view op, const std::string& path, int err) {
  return Wrap(ErrnoError(err), "{} {}", op, path);
}

// The system reads a name only up to its first NUL: such a path would reach
// another file than the one it names.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Ignores trailing slashes: for "/a/b//" end is 3 and start is 2, which gives "b". An empty path
// gives "." and a path of slashes alone gives "/".
std::string baseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The modification time to the nanosecond, where the system keeps it so.
std::chrono::system_clock::time_point modTimeOf(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  // The cast drops whatever is finer than the system clock's own tick.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                               std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

FileInfo infoFrom(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = baseName(path);
  fi.size = static_cast<int64_t>(st.st_size);
  // Keeps the whole st_mode, file type bits included, not just the permissions.
  fi.mode = static_cast<uint32_t>(st.st_mode);
  fi.modTime = modTimeOf(st);
  fi.isDir = S_ISDIR(st.st_mode);
  return fi;
}

}  // namespace

// Follows symbolic links, so the size, mode and time are the target's while the name is still the
// link's.
Result<FileInfo> StatPath(const std::string& path) {
  if (holdsNul(path)) return pathError("stat", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return infoFrom(path, st);
}

Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, mode_t perm) {
  if (holdsNul(path)) return pathError("open", path, EINVAL);
  // Non-blocking only while opening: a FIFO without a peer must not hang
  // the caller here; regular files ignore the flag.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path, errno);
  // The File takes the descriptor before the checks below, so each early return closes it.
  auto f = std::make_unique<File>(fd, path);
  struct stat st;
  // Checks the descriptor rather than the path, so the file examined is the one that was opened.
  if (::fstat(fd, &st) != 0) return pathError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("open {}: not a regular file", path);
  int fl = ::fcntl(fd, F_GETFL);
  // Clears only the non-blocking bit, so other status flags such as O_APPEND survive.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return pathError("open", path, errno);
  return f;
}

// An error from closing is lost here; a caller that needs it must call Close first.
File::~File() { (void)Close(); }

Error File::fail(std::string_view op, int err) const { return pathError(op, name_, err); }

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so a second Close does nothing even if this one fails.
  fd_ = -1;
  // Retrying close after EINTR could close a descriptor another thread just
  // received, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return fail("close", errno);
  return {};
}

// Makes one successful read at the current position, so it may return less than asked; 0 for a
// non-empty buffer means end of file.
Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return fail("read", EBADF);
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail("read", errno);
  }
}

// Fills the buffer unless the file ends first and leaves the file position alone: 10 bytes asked
// at offset 95 of a 100-byte file return 5.
Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  if (fd_ < 0) return fail("read", EBADF);
  if (offset < 0) return fail("read", EINVAL);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> File::Write(std::string_view data) {
  if (fd_ < 0) return fail("write", EBADF);
  // The count of bytes done is ignored here because write moves the file position itself; WriteAt
  // has to add it to its offset.
  return writeAll(data, [this](const char* p, size_t n, size_t) { return ::write(fd_, p, n); });
}

Result<size_t> File::WriteAt(std::string_view data, int64_t offset) {
  if (fd_ < 0) return fail("write", EBADF);
  if (offset < 0) return fail("write", EINVAL);
  return writeAll(data, [this, offset](const char* p, size_t n, size_t done) {
    return ::pwrite(fd_, p, n, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

// Returns the full length or an error, never a short count. After an error, part of the data may
// already be in the file.
Result<size_t> File::writeAll(std::string_view data,
                              const std::function<ssize_t(const char*, size_t, size_t)>& once) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = once(data.data() + done, data.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    if (n == 0) return fail("write", EIO);  // no progress: never spin
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return fail("seek", EBADF);
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return fail("seek", errno);
  return static_cast<int64_t>(pos);
}

// Growing fills with zeros. The file position does not move, so a Write after shrinking may leave
// a gap unless the caller seeks first.
Error File::Truncate(int64_t size) {
  if (fd_ < 0) return fail("truncate", EBADF);
  if (size < 0) return fail("truncate", EINVAL);
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail("truncate", errno);
  }
  return {};
}

Result<FileInfo> File::Stat() {
  if (fd_ < 0) return fail("stat", EBADF);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail("stat", errno);
  return infoFrom(name_, st);
}

}  // namespace vexo::transfer
