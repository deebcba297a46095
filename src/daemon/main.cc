#include <unistd.h>

#include <string>
#include <vector>

#include "base/allocator.h"
#include "daemon/entry.h"

int main(int argc, char** argv) {
  // The daemon keeps up to 32 MB of freed memory: about its working set
  // during a transfer, so its resident size stays close to what it uses.
  vexo::KeepStreamingBuffersForReuse(size_t{32} << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vexo::daemon::Main(argc > 0 ? argv[0] : "vexo-transfer-util", args);
  // Pool threads may still be parked; end without running static destructors
  // underneath them. Every log line is already written (unbuffered writes).
  _exit(status);
}
