#include "transfer/stream_guard.h"

#include <algorithm>

#include "base/task.h"
#include "log/log.h"

namespace vexo::transfer {

std::shared_ptr<streamGuard> streamGuard::Start(Limits limits, std::function<bool()> stillStopped) {
  std::shared_ptr<streamGuard> g(new streamGuard(limits, std::move(stillStopped)));
  g->watching_ = true;
  Error err = StartTask(Background(), [g](const Context&) { g->watch(); });
  if (err) {
    log::WithError(err).Warning("could not start watching a transfer stream");
    std::lock_guard l(g->mu_);
    g->watching_ = false;
  }
  return g;
}

streamGuard::~streamGuard() = default;

void streamGuard::Stop() {
  {
    std::lock_guard l(mu_);
    ended_ = true;
    cancel_ = nullptr;
  }
  cv_.notify_all();
}

void streamGuard::Attach(std::function<void()> cancel) {
  {
    std::lock_guard l(mu_);
    if (ended_) return;
    cancel_ = std::move(cancel);
    // A stop that came before the stream existed stands for it as well.
    if (!watching_ && stopAt_) {
      interrupted_ = true;
      cancelLocked();
    }
  }
  cv_.notify_all();
}

void streamGuard::Detach() {
  std::lock_guard l(mu_);
  cancel_ = nullptr;
}

void streamGuard::Stopped() {
  {
    std::lock_guard l(mu_);
    if (!stopAt_) stopAt_ = Clock::now();
    if (!watching_) {
      interrupted_ = cancel_ != nullptr;
      cancelLocked();
      return;
    }
  }
  cv_.notify_all();
}

void streamGuard::AwaitServerWork() {
  {
    std::lock_guard l(mu_);
    working_ = true;
  }
  cv_.notify_all();
}

bool streamGuard::Stalled() const {
  std::lock_guard l(mu_);
  return stalled_;
}

bool streamGuard::Interrupted() const {
  std::lock_guard l(mu_);
  return interrupted_;
}

void streamGuard::cancelLocked() {
  if (!cancel_) return;
  cancel_();
  // One stream is ended once; nothing is left to look at until another is
  // attached.
  cancel_ = nullptr;
}

Clock::time_point streamGuard::nextLookLocked(Clock::time_point now) const {
  // With nothing to look at, a long sleep; the stop and the attach of a
  // stream that must end at once wake the task.
  Clock::time_point next = now + std::chrono::hours(1);
  if (!cancel_) return next;
  if (stopAt_) next = std::min(next, *stopAt_ + graceLocked());
  if (limits_.stall.count() > 0) {
    const int64_t since = waitSince_.load(std::memory_order_relaxed);
    // A wait that begins while the task sleeps ends no sooner than the stall
    // limit after this look, so waking then is never late for it.
    next = std::min(next, since != 0 ? Clock::time_point(Clock::duration(since)) + limits_.stall
                                     : now + limits_.stall);
  }
  return next;
}

void streamGuard::watch() {
  std::unique_lock l(mu_);
  while (!ended_) {
    cv_.wait_until(l, nextLookLocked(Clock::now()));
    if (ended_ || !cancel_) continue;
    const Clock::time_point now = Clock::now();
    if (stopAt_ && now >= *stopAt_ + graceLocked()) {
      stopAt_.reset();
      // The item's lock is never held while it calls Stopped, so asking it
      // under this lock cannot deadlock.
      if (stillStopped_()) {
        interrupted_ = true;
        cancelLocked();
        continue;
      }
    }
    const int64_t since = waitSince_.load(std::memory_order_relaxed);
    if (limits_.stall.count() > 0 && since != 0 &&
        now - Clock::time_point(Clock::duration(since)) >= limits_.stall) {
      stalled_ = true;
      cancelLocked();
    }
  }
}

}  // namespace vexo::transfer
