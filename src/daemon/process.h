// Process-wide values of the entry shared with the local RPC handlers.
#pragma once

#include <atomic>

#include "base/channel.h"

namespace vexo::daemon {

inline constexpr const char* kVersion = "9.0.0-qa";
inline constexpr const char* kEnvBranchName = "main";

struct ProcessControl {
  // Shut-down requests (signal numbers): from signals and the Shutdown call.
  Channel<int>* cancel_chan = nullptr;
  // Cleared by a Shutdown call that asks for transfers to complete.
  std::atomic<bool>* clear_ongoing = nullptr;
  // Parallelism of hashing and matching requests.
  int hash_parallel_count = 1;
};

// Logical processors at start-up divided by 2, at least 1.
int HashParallelCount(unsigned logical_processors);

}  // namespace vexo::daemon
