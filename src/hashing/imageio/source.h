// Random-access byte sources the decoders read from: an open file (read in
// place, never loaded whole) or a buffer in memory (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/byte_cursor.h"
#include "base/context.h"
#include "base/result.h"

namespace vexo::imageio {

// Parsers read a source through a ByteCursor (base/byte_cursor.h).
class ByteSource : public RandomAccessBytes {
 public:
  // ReadAt: once the bound context has ended every read fails with its
  // error, so whatever reads through a source stops at its next read.

  // All the bytes, when the source holds them in memory (so a reader can
  // take them where they lie instead of copying them out); empty otherwise.
  // Reading them directly skips ReadAt's check of the context: such a reader
  // checks it itself.
  virtual std::span<const uint8_t> InMemory() const { return {}; }

  // The context of the call the bytes are read for: readers and decoders stop
  // when it ends, and waits on shared resources (picture memory) end with it.
  // Bind it before the source is shared with readers.
  const Context& context() const { return ctx_; }
  void BindContext(Context ctx) { ctx_ = std::move(ctx); }

 private:
  Context ctx_;
};

// How far reads may run past the size a file had when it was opened.
//
// A file can grow while it is read (a writer appending to it). Such a hash
// is not trusted anyway: the hasher manager compares the file's size and
// modification time after hashing and hashes again. So the allowance only
// decides how much of a file whose size does not tell where it ends is read
// before giving up. Pseudo-files report size 0 and still end (procfs status
// files, a few kilobytes); some never end in practice (/proc/self/pagemap
// holds about 256 GB behind its size 0) and would keep a hashing worker
// busy for minutes. The allowance is what a writer could plausibly add
// while the file is read: one writing at up to a quarter of our reading
// speed adds a quarter of the size, and 64 MiB, under a tenth of a second of
// reading and hashing, keeps small files and pseudo-files readable.
uint64_t GrowthAllowance(uint64_t size_at_open);

// Over a file descriptor the caller keeps open (pread, so it is safe to share).
class FileSource : public ByteSource {
 public:
  // Fails when the descriptor cannot be examined or is not a regular file.
  static Result<FileSource> FromFd(int fd);
  // The size at open.
  uint64_t Size() const override { return size_; }
  // Reads past Size() are served up to GrowthAllowance(Size()) further; a
  // read that finds data beyond that fails with ErrFileGrew().
  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) const override;

 private:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// The error of a read that found data further past the size at open than
// GrowthAllowance permits.
const Error& ErrFileGrew();

// Over bytes the caller keeps alive.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) const override;
  std::span<const uint8_t> InMemory() const override { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace vexo::imageio
