/*
 * Counts items under mu_ and lets callers sleep until the count differs from one they read
 * earlier.
 */
#include "transfer/queue_signal.h"

namespace vexo::transfer {

uint64_t QueueSignal::Added() const {
  std::lock_guard l(mu_);
  return added_;
}

void QueueSignal::Notify() {
  {
    std::lock_guard l(mu_);
    ++added_;
  }
  cv_.notify_all();
}

void QueueSignal::WaitPast(const Context& ctx, uint64_t seen) {
  Registration onEnd = ctx.OnDone([this] {
    // Holding mu_ keeps this wakeup from falling between a waiter's check of ctx and its sleep,
    // where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  ++waiters_;
  cv_.wait(l, [&] { return added_ != seen || ctx.Done(); });
  --waiters_;
}

int QueueSignal::Waiters() const {
  std::lock_guard l(mu_);
  return waiters_;
}

}  // namespace vexo::transfer
