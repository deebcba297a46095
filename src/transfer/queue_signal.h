// Lets the transfer manager sleep while both queues are empty instead of
// looking at them every tick. Both queues and the manager share one signal,
// which the entry makes; a queue notifies it for every item it takes in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace vexo::transfer {

class QueueSignal {
 public:
  static std::shared_ptr<QueueSignal> New() { return std::make_shared<QueueSignal>(); }

  // How many items the queues have taken in so far. Read it before looking
  // at the queues, and an item added after the look is never missed.
  uint64_t Added() const;
  // Counts one item taken in and wakes every waiter.
  void Notify();
  // Blocks until Added() has moved past `seen` or ctx ends.
  void WaitPast(const Context& ctx, uint64_t seen);
  // Callers blocked in WaitPast now.
  int Waiters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t added_ = 0;  // guarded by mu_
  int waiters_ = 0;     // guarded by mu_
};

}  // namespace vexo::transfer
