// An open local file, as the file store hands it out: an ordinary operating-
// system file handle. The owner closes it (or drops it, which closes it).
// Errors read "<op> <path>: <system reason>", so a full disk or a missing
// folder reaches the item's error text as the system words it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vexo::transfer {

// What the system says about a file (symbolic links followed).
struct FileInfo {
  std::string name;  // last element of the path
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  std::chrono::system_clock::time_point modTime;
  bool isDir = false;
};

// stat(2) of a path, with the error as "stat <path>: <reason>". Like Open,
// it refuses a path holding a NUL with EINVAL.
Result<FileInfo> StatPath(const std::string& path);

class File {
 public:
  // Opens `path` with the system's open flags (close-on-exec added) and,
  // for a file the call creates, `perm` before the process's umask. Only
  // regular files are given out: anything else (a folder, a FIFO whose
  // open or reads could block a worker forever, a device) is refused, and
  // so is a path holding a NUL (EINVAL), which would name another file.
  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t perm);
  // Takes ownership of an open descriptor.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closing twice, or a dropped handle, is harmless.
  Error Close();
  // The path the file was opened with.
  const std::string& Name() const { return name_; }

  // One read at the current position: the count read, 0 at the end.
  Result<size_t> Read(std::span<char> buf);
  // Reads at `offset` until buf is full or the file ends; the count read.
  // The current position does not move.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  // Writes all of data at the current position. On failure the bytes
  // written before it stay in the file.
  Result<size_t> Write(std::string_view data);
  // Writes all of data at `offset`; the current position does not move.
  Result<size_t> WriteAt(std::string_view data, int64_t offset);
  // Moves the position as lseek(2) does (SEEK_SET, SEEK_CUR, SEEK_END);
  // returns the new position.
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<FileInfo> Stat();
  // Cuts the file, or extends it with zeros, to `size` bytes.
  Error Truncate(int64_t size);

 private:
  Error fail(std::string_view op, int err) const;
  // Calls once(rest, restSize, done) until all of data is written, where
  // done counts the bytes already written: interrupted calls are repeated,
  // a call that writes nothing fails with EIO rather than spin.
  Result<size_t> writeAll(std::string_view data,
                          const std::function<ssize_t(const char*, size_t, size_t)>& once);

  int fd_;
  std::string name_;
};

}  // namespace vexo::transfer
