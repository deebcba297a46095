// The progress service ("Sub Pub"): carries progress snapshots from the
// parts of the engine that produce them to every open subscription.
//
// Progress flows one way and nothing on the way ever waits: publishers offer
// snapshots to a bounded inbox (dropped when it is full), one publishing task
// thins them per transfer (every state change, at most one same-state event
// per 250 ms) and offers each to every subscriber's bounded queue (a full
// queue loses that subscriber's copy only). A slow or silent subscriber
// therefore never holds up a transfer or another subscriber, and memory stays
// bounded: the inbox, each queue, the throttle's recent-transfer table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/progress_throttle.h"
#include "transfer/service_state.h"
#include "transfer/transfer_item_progress.h"

namespace vexo::transfer {

namespace detail {
struct subscriberList;
}

// One open subscription. It ends when the handle is destroyed or released,
// when the context it was opened with ends, or when the service stops; its
// queue is then closed (events already in it can still be read) and dropped
// from the fan-out.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next event; ErrChannelClosed() once the subscription has ended and
  // its queue is drained; ctx's error when ctx ends first.
  Result<TransferItemProgress> Receive(const Context& ctx);
  std::optional<TransferItemProgress> TryReceive();
  // Events waiting to be read.
  size_t Pending() const { return queue_->Size(); }
  // Ends the subscription now.
  void Release();

 private:
  friend class subPub;
  Subscription(std::weak_ptr<detail::subscriberList> list,
               std::shared_ptr<Channel<TransferItemProgress>> queue)
      : list_(std::move(list)), queue_(std::move(queue)) {}

  std::weak_ptr<detail::subscriberList> list_;
  std::shared_ptr<Channel<TransferItemProgress>> queue_;
  Registration onDone_;
};

class SubPubi : public kernel::Servicer {
 public:
  // Offers a copy of the event without waiting; dropped when the service is
  // not running or the inbox is full.
  virtual void Publish(const Context& ctx, const TransferItemProgress& ev) = 0;
  // A new subscription, or null when the service is not running.
  virtual std::unique_ptr<Subscription> Subscribe(const Context& ctx) = 0;
};

class subPub final : public SubPubi, public std::enable_shared_from_this<subPub> {
 public:
  static constexpr size_t inboxCapacity = 9616;
  static constexpr size_t subscriberCapacity = 512;
  static constexpr std::chrono::seconds sweepPeriod{1};

  struct Options {
    // The publishing task rests this long after each event it fans out,
    // which bounds the broadcasts to about 500 a second.
    std::chrono::milliseconds broadcastPause{2};
  };

  static std::shared_ptr<subPub> New(Options opts);
  static std::shared_ptr<subPub> New() { return New(Options{}); }
  ~subPub() override;

  // Starts the publishing and sweeping tasks; they end when ctx ends or the
  // service stops.
  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override { return state_.Load(); }
  // Marks the service stopped, ends its tasks and every open subscription.
  // Events still in the inbox are discarded.
  void Stop(const Context& ctx) override;

  void Publish(const Context& ctx, const TransferItemProgress& ev) override;
  std::unique_ptr<Subscription> Subscribe(const Context& ctx) override;

  // Open subscriptions.
  size_t Subscribers() const;

 private:
  explicit subPub(Options opts);
  void publishLoop(const Context& ctx);
  void clearLoop(const Context& ctx);
  void broadcast(const TransferItemProgress& ev);
  void taskDone();

  const Options opts_;
  ServiceState state_;
  Channel<TransferItemProgress> publishChan_{inboxCapacity};
  progressThrottle throttle_;
  std::shared_ptr<detail::subscriberList> subs_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int runningTasks_ = 0;
  CancelFunc cancelTasks_;
};

}  // namespace vexo::transfer
