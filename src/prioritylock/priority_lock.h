// PriorityLock: a mutual-exclusion lock with two ways in. While any caller of
// the high-priority way waits for or holds the lock, no caller of the normal
// way is admitted; cancel requests use it to overtake queued upload and
// download requests.
//
// Contract:
// - Lock/Unlock and HighPriorityLock/HighPriorityUnlock pair up; a release
//   must match the way the lock was taken. Releasing a lock that is not held
//   that way is a bug and ends the process.
// - Any thread may release a lock that another thread took.
// - Not reentrant: a holder that locks again, by either way, waits for itself.
// - Normal callers pass one at a time: at most one is past the first gate
//   (and it keeps that place until it unlocks). That one then waits until no
//   high-priority request is pending, and only then competes for the lock.
// - High-priority callers compete among themselves, and with a normal caller
//   that passed both gates before they arrived, on equal terms.
// - Normal callers may wait indefinitely while high-priority requests keep
//   arriving; that ordering is the purpose of the lock.
// The default-constructed lock is ready for use.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vexo::prioritylock {

class PriorityLock {
 public:
  PriorityLock() = default;
  PriorityLock(const PriorityLock&) = delete;
  PriorityLock& operator=(const PriorityLock&) = delete;

  void Lock();
  void Unlock();
  void HighPriorityLock();
  void HighPriorityUnlock();

  // A consistent view of the gates, for diagnostics and tests.
  struct Snapshot {
    bool held = false;            // someone holds the lock
    bool normalAdmitted = false;  // a normal caller is past the first gate
    int highPriority = 0;         // high-priority requests waiting or holding
    int normalWaiting = 0;        // Lock calls not yet returned
    int highWaiting = 0;          // HighPriorityLock calls not yet returned
  };
  Snapshot Inspect() const;

 private:
  // Takes the "next" gate, then the lock itself, then leaves the gate. `l`
  // holds mu_.
  enum class Way { kNone, kNormal, kHigh };
  void takeData(std::unique_lock<std::mutex>& l, Way way);

  // The three mutexes and the counter of the lock's design are kept as plain
  // state under one internal mutex, so that the lock is not tied to the
  // thread that took it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool dataHeld_ = false;         // the lock proper
  Way holder_ = Way::kNone;       // how the holder came in
  bool nextHeld_ = false;         // decides who takes the lock next
  bool lowPriorityHeld_ = false;  // admits one normal caller at a time
  int highPriority_ = 0;          // high-priority requests, waiting or holding
  int normalWaiting_ = 0;
  int highWaiting_ = 0;
};

}  // namespace vexo::prioritylock
