#include <unistd.h>

#include <string>
#include <vector>

#include "base/allocator.h"
#include "daemon/entry.h"

int main(int argc, char** argv) {
  // Whichever thread polls gRPC's sockets allocates the buffers of what it
  // reads, each thread in an allocator arena of its own, and every arena
  // keeps what it freed: one large transfer would leave its buffers behind
  // in a dozen arenas. With one, the daemon stays within a few buffers of its
  // idle size; threads still keep small blocks in caches of their own.
  vexo::KeepStreamingBuffersForReuse(/*max_arenas=*/1);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vexo::daemon::Main(argc > 0 ? argv[0] : "vexo-transfer-util", args);
  // Pool threads may still be parked; end without running static destructors
  // underneath them. Every log line is already written (unbuffered writes).
  _exit(status);
}
