// Storage of an upload as it arrives.
#pragma once

#include <fcntl.h>

#include <cstdint>

namespace vexo::transfer_server {

// Gives the file the space of [offset, offset + len) without changing its
// size, so that the write of the chunk that lands there only copies bytes:
// called between chunks, while the next one is still on the way, it takes
// the filesystem's block allocation (and, on tmpfs, the zeroing of fresh
// pages) out of the time the client waits for its answer. Only a hint: a
// failure, or a system without the call, leaves the write to allocate.
inline void ReserveSpace(int fd, int64_t offset, int64_t len) {
#if defined(__linux__)
  if (len > 0) (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, len);
#else
  (void)fd, (void)offset, (void)len;
#endif
}

}  // namespace vexo::transfer_server
