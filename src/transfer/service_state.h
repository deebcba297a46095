// The lifecycle word every transfer-engine service keeps, and the running
// check that guards their public operations.
#pragma once

#include <atomic>

#include "base/error.h"
#include "kernel/kernel.h"

namespace vexo::transfer {

// No error when `s` is running; otherwise "current state <name>" with the
// state's text ("initialised", "stopped").
Error canRun(kernel::State s);

// An atomically read and written service state, initialised until stored.
class ServiceState {
 public:
  kernel::State Load() const { return state_.load(std::memory_order_acquire); }
  void Store(kernel::State s) { state_.store(s, std::memory_order_release); }
  Error canRun() const { return transfer::canRun(Load()); }

 private:
  std::atomic<kernel::State> state_{kernel::State::kInitialised};
};

}  // namespace vexo::transfer
