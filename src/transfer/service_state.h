// The lifecycle word every transfer-engine service keeps, the running check
// that guards their public operations, and the kernel they were run in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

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

// The kernel a service was run in. Held weakly: the kernel owns its
// services. Run may set it while other threads read it.
class KernelRef {
 public:
  // Holds k (nothing for a null k, or a kernel no shared_ptr owns) and
  // returns what is now held.
  std::weak_ptr<kernel::Kernel> Set(kernel::Kernel* k);
  // The kernel while it lives; null otherwise.
  std::shared_ptr<kernel::Kernel> Lock() const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<kernel::Kernel> k_;  // guarded by mu_
};

}  // namespace vexo::transfer
