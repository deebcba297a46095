// The contract of a transfer queue: items waiting to run, first in, first
// out. Two instances exist, under "Upload Queue" and "Download Queue".
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/queue_signal.h"
#include "transfer/service_state.h"
#include "transfer/transfer_item.h"

namespace vexo::transfer {

class Queuei : public kernel::Servicer {
 public:
  // Appends the item at the tail and publishes its progress.
  virtual void Add(const Context& ctx, std::shared_ptr<TransferItem> item) = 0;
  virtual int Len() = 0;
  // The head item, or null when the queue is empty or not running.
  virtual std::shared_ptr<TransferItem> Next(const Context& ctx) = 0;
};

// The queue for items of `direction` ("Upload Queue" for uploads, "Download
// Queue" for anything else); null when the lookup fails.
std::shared_ptr<Queuei> queueFromDirection(TransferDirection direction, kernel::Kernel* k);

// The one implementation of both queues.
//
// Contract:
// - Add, while running: logs "adding transfer item", publishes the item's
//   progress snapshot (no error, past the item's final-event gate) to the
//   progress service, and appends the item. Without a progress service it
//   logs "could not publish item is queued" and still appends. Events of
//   items added one after another are offered in that order.
// - Not running: Add drops the item silently, Next gives null, Len 0. Items
//   waiting when the queue stops stay in it but are no longer given out.
// - Next hands out every item in its turn, whatever its state: a paused item
//   is held and put back by its run, a cancelled one is told to its server
//   by its run and then leaves for good.
// - Every item Add takes in is counted on the signal given to New, if any,
//   after it is in the queue.
// - Add, Next and Len may be called from any task.
class queue final : public Queuei {
 public:
  static std::shared_ptr<queue> New(std::shared_ptr<QueueSignal> added = nullptr) {
    return std::make_shared<queue>(std::move(added));
  }
  explicit queue(std::shared_ptr<QueueSignal> added) : added_(std::move(added)) {}

  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override { return state_.Load(); }
  void Stop(const Context& ctx) override;

  void Add(const Context& ctx, std::shared_ptr<TransferItem> item) override;
  int Len() override;
  std::shared_ptr<TransferItem> Next(const Context& ctx) override;

 private:
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<TransferItem>> items_;  // guarded by mu_, oldest first
  KernelRef k_;
  ServiceState state_;
  const std::shared_ptr<QueueSignal> added_;
};

}  // namespace vexo::transfer
