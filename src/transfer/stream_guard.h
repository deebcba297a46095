// Ends a run's stream when waiting on it is no longer wanted, so that no send
// or receive outlives what the run is there for:
// - a pause or cancel of the run's item, `grace` after it came unless a
//   resume has undone it by then. A server that answers lets the run notice
//   the request between chunks and end the conversation in the protocol
//   well within the grace; only a stream that keeps the run waiting is cut.
// - a stall: one bounded wait (a send, or the receive of an answer that is
//   due at once) that has lasted the stall limit.
// The stream is ended by cancelling its call, which makes the send or
// receive that waits return at once; the run then asks the guard why.
//
// One task per guard sleeps until the next moment it must look. The waits
// only note when they begin and end: nothing is woken for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace vexo::transfer {

class streamGuard : public std::enable_shared_from_this<streamGuard> {
 public:
  struct Limits {
    std::chrono::milliseconds grace{500};
    // The grace once the server works on what it was sent (AwaitServerWork):
    // it answers when it is done, not at once.
    std::chrono::milliseconds workGrace{750};
    // Zero: waits are not bounded.
    std::chrono::milliseconds stall{0};
  };

  // `stillStopped` tells, once the grace has passed, whether the pause or
  // cancel still stands. When no task can be started to watch, a pause or
  // cancel ends the stream at once and waits are not bounded.
  static std::shared_ptr<streamGuard> Start(Limits limits, std::function<bool()> stillStopped);
  ~streamGuard();
  streamGuard(const streamGuard&) = delete;
  streamGuard& operator=(const streamGuard&) = delete;

  // Ends the watch; once it returns, the guard cancels nothing more.
  void Stop();

  // The stream to end: its call's cancel, which must be quick (it runs under
  // the guard's lock) and may be called before the call exists. Attach
  // before the call is made, so that even the wait for the connection is
  // covered; Detach before the call is destroyed.
  void Attach(std::function<void()> cancel);
  void Detach();

  // A pause or cancel came for the run's item.
  void Stopped();
  // From now on the server works on what it was sent: a pause or cancel
  // gives it the longer grace.
  void AwaitServerWork();

  // A bounded wait on the stream begins or ends.
  void BeginWait() { waitSince_.store(nowTicks(), std::memory_order_relaxed); }
  void EndWait() { waitSince_.store(0, std::memory_order_relaxed); }

  // Why the guard ended the stream, if it did.
  bool Stalled() const;
  bool Interrupted() const;

 private:
  streamGuard(Limits limits, std::function<bool()> stillStopped)
      : limits_(limits), stillStopped_(std::move(stillStopped)) {}
  static int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }
  void watch();
  // The next moment to look; under mu_.
  Clock::time_point nextLookLocked(Clock::time_point now) const;
  void cancelLocked();
  std::chrono::milliseconds graceLocked() const {
    return working_ ? limits_.workGrace : limits_.grace;
  }

  const Limits limits_;
  const std::function<bool()> stillStopped_;
  std::atomic<int64_t> waitSince_{0};  // steady-clock ticks; 0 while not waiting

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> cancel_;             // guarded by mu_
  std::optional<Clock::time_point> stopAt_;  // guarded by mu_
  bool working_ = false;                     // guarded by mu_
  bool watching_ = false;                    // guarded by mu_
  bool ended_ = false;                       // guarded by mu_
  bool stalled_ = false;                     // guarded by mu_
  bool interrupted_ = false;                 // guarded by mu_
};

}  // namespace vexo::transfer
