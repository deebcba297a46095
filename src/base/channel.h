// Channel<T>: a bounded FIFO queue shared by tasks, with close. Capacity 0 is
// a hand-off: Send returns only once a receiver has taken the value.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace vexo {

// Send on a closed channel, or Receive on a closed and drained one.
const Error& ErrChannelClosed();

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v, waiting for room (or, unbuffered, for a receiver to take it).
  // Fails with ctx's error when ctx ends first, ErrChannelClosed() when closed.
  Error Send(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock l(mu_);
    if (capacity_ > 0) {
      cv_.wait(l, [&] { return closed_ || q_.size() < capacity_ || ctx.Done(); });
      if (closed_) return ErrChannelClosed();
      if (q_.size() >= capacity_) return ctx.Err();
      q_.push_back(Entry{next_ticket_++, std::move(v)});
      cv_.notify_all();
      return {};
    }
    uint64_t ticket = next_ticket_++;
    q_.push_back(Entry{ticket, std::move(v)});
    cv_.notify_all();
    cv_.wait(l, [&] { return taken_upto_ >= ticket || closed_ || ctx.Done(); });
    if (taken_upto_ >= ticket) return {};
    Withdraw(ticket);
    return closed_ ? ErrChannelClosed() : ctx.Err();
  }

  // Queues v only when that needs no waiting; false otherwise.
  bool TrySend(T v) {
    std::lock_guard l(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (q_.size() >= capacity_) return false;
    } else if (waiting_receivers_ <= q_.size()) {
      return false;
    }
    q_.push_back(Entry{next_ticket_++, std::move(v)});
    cv_.notify_all();
    return true;
  }

  // The next value; ErrChannelClosed() once closed and drained; ctx's error
  // when ctx ends first.
  Result<T> Receive(const Context& ctx) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock l(mu_);
    ++waiting_receivers_;
    cv_.wait(l, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    --waiting_receivers_;
    if (!q_.empty()) return PopLocked();
    if (closed_) return ErrChannelClosed();
    return ctx.Err();
  }

  // The next value if one is ready.
  std::optional<T> TryReceive() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // No further sends; values already queued can still be received.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  struct Entry {
    uint64_t ticket;
    T value;
  };

  T PopLocked() {
    Entry e = std::move(q_.front());
    q_.pop_front();
    taken_upto_ = e.ticket;
    cv_.notify_all();
    return std::move(e.value);
  }

  void Withdraw(uint64_t ticket) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->ticket == ticket) {
        q_.erase(it);
        return;
      }
    }
  }

  void Wake() {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> q_;
  uint64_t next_ticket_ = 1;
  uint64_t taken_upto_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace vexo
