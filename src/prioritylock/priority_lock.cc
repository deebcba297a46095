/*
 * Callers wait on one condition variable for flags and counts guarded by one mutex. Normal callers
 * pass lowPriorityHeld_, then wait for highPriority_ to reach zero; high-priority callers only
 * raise that count, and both finish in takeData. Releases use notify_all because a single wakeup
 * could reach a waiter whose gate is still shut.
 */
#include "prioritylock/priority_lock.h"

#include "base/task.h"

namespace vexo::prioritylock {

// Waiting releases mu_, but nextHeld_ stays set, so just one caller at a time waits for dataHeld_.
// The caller must notify afterwards, as nextHeld_ is cleared silently.
void PriorityLock::takeData(std::unique_lock<std::mutex>& l, Way way) {
  cv_.wait(l, [&] { return !nextHeld_; });
  nextHeld_ = true;
  cv_.wait(l, [&] { return !dataHeld_; });
  dataHeld_ = true;
  holder_ = way;
  nextHeld_ = false;
}

void PriorityLock::Lock() {
  std::unique_lock l(mu_);
  ++normalWaiting_;
  cv_.wait(l, [&] { return !lowPriorityHeld_; });
  lowPriorityHeld_ = true;
  cv_.wait(l, [&] { return highPriority_ == 0; });
  takeData(l, Way::kNormal);
  --normalWaiting_;
  // Several gates opened (the "next" gate at least): waiters of any of them
  // share the one condition variable.
  cv_.notify_all();
}

void PriorityLock::Unlock() {
  {
    std::lock_guard l(mu_);
    if (holder_ != Way::kNormal)
      ReportCrashAndExit("PriorityLock: Unlock of a lock not taken by Lock");
    dataHeld_ = false;
    holder_ = Way::kNone;
    lowPriorityHeld_ = false;
  }
  cv_.notify_all();
}

void PriorityLock::HighPriorityLock() {
  std::unique_lock l(mu_);
  ++highWaiting_;
  // Counted before waiting, so normal callers are held back from arrival on.
  ++highPriority_;
  takeData(l, Way::kHigh);
  --highWaiting_;
  cv_.notify_all();
}

void PriorityLock::HighPriorityUnlock() {
  {
    std::lock_guard l(mu_);
    if (holder_ != Way::kHigh) {
      ReportCrashAndExit(
          "PriorityLock: HighPriorityUnlock of a lock not taken by HighPriorityLock");
    }
    dataHeld_ = false;
    holder_ = Way::kNone;
    // With two requests pending, 2 drops to 1 and normal callers still wait.
    --highPriority_;
  }
  cv_.notify_all();
}

PriorityLock::Snapshot PriorityLock::Inspect() const {
  std::lock_guard l(mu_);
  return Snapshot{dataHeld_, lowPriorityHeld_, highPriority_, normalWaiting_, highWaiting_};
}

}  // namespace vexo::prioritylock
