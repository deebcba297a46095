// The contract of the transfer manager: it knows every live item by id,
// applies pause, resume and cancel requests to them, and hands waiting items
// to the worker. Items reach it only through the kernel ("Transfer Manager").
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/sync_map.h"
#include "base/uuid.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/queue_signal.h"
#include "transfer/resource_limiter.h"
#include "transfer/service_state.h"
#include "transfer/transfer_item.h"

namespace vexo::transfer {

class TransferWorkeri;

class TransferManageri : public kernel::Servicer {
 public:
  // Cancels every registered item (through CancelTransfer).
  virtual void CancelAll(const Context& ctx) = 0;
  // Cancels every registered item the filter selects (through CancelTransfer).
  virtual void CancelByFilter(const Context& ctx, const TransferFilterFunc& filter) = 0;
  // Pause, resume and cancel: each changes only the state of the registered
  // item with that id, which leaves Complete and Cancelled items alone (a
  // running item's run hears of a pause or cancel and ends its stream if it
  // waits on the server); pause acts only on a Queued or Processing item and
  // resume only on a Paused one (see TransferItem). An unknown id, or a
  // manager that is not running, changes nothing and reports nothing.
  virtual void CancelTransfer(const Context& ctx, const Uuid& id) = 0;
  // Number of registered items.
  virtual int Len() = 0;
  virtual void PauseTransfer(const Context& ctx, const Uuid& id) = 0;
  virtual void ResumeTransfer(const Context& ctx, const Uuid& id) = 0;
  // Registers the item under its id, replacing any item with that id; a
  // null item is ignored.
  virtual void addTransfer(std::shared_ptr<TransferItem> item) = 0;
  // Forgets the item's id; a null item is ignored.
  virtual void deleteTransfer(const TransferItem* item) = 0;

  // Shut-down, by default: cancels every registered item, then waits until
  // both queues are empty and every run the manager started has returned,
  // so that runs cancelled mid-file, and cancelled items still waiting in a
  // queue, get to tell their servers. Returns ctx's error when ctx ends first
  // (for example while no server is known, so queued items are never handed
  // out); runs still going are then left to the end of the process.
  virtual Error CancelAllAndWait(const Context& ctx) = 0;
  // Shut-down when transfers are to complete: waits while any registered
  // item is Queued or Processing, or a run other than the brief hold of a
  // paused item is still going. Paused and Errored items, which would never
  // finish on their own, do not hold it up. Returns ctx's error when ctx
  // ends first (for example while no server is known, so queued items never
  // start).
  virtual Error WaitForLiveTransfers(const Context& ctx) = 0;
};

// The transfer manager.
//
// Every 10 ms ("TransferManager run items", registered with the scheduler
// by a task that retries every 100 ms until it is accepted) it takes at most
// one upload and then at most one download from the queues, each only when
// the worker limiter gives it a slot, and starts the worker's RunTransfer
// for each on a task of its own, with a context that keeps the tick's values
// but not its cancellation and ends when the run returns. The slot is taken
// before the item leaves its queue and travels with the run, so no run
// starts beyond the limit (a lowered limit only holds back new runs). An
// item is taken from its queue only when the limiter, the queue and the
// worker can all be found, so none is lost on the way.
//
// Given the queues' signal, a tick that finds both queues empty waits for
// the next item to be queued and then does its work at once, so an idle
// daemon does not wake a hundred times a second; while anything is queued
// (paused items cycle through their queue) it ticks every 10 ms.
//
// Stop only refuses requests and new runs (and takes the tick off the
// scheduler when it can still be found): queued items stay queued and runs
// finish on their own.
class transferManager final : public TransferManageri,
                              public std::enable_shared_from_this<transferManager> {
 public:
  // `added`: the signal the queues notify; without it every tick runs.
  static std::shared_ptr<transferManager> New(std::shared_ptr<QueueSignal> added = nullptr);

  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override { return state_.Load(); }
  void Stop(const Context& ctx) override;

  void CancelAll(const Context& ctx) override;
  void CancelByFilter(const Context& ctx, const TransferFilterFunc& filter) override;
  void CancelTransfer(const Context& ctx, const Uuid& id) override;
  int Len() override;
  void PauseTransfer(const Context& ctx, const Uuid& id) override;
  void ResumeTransfer(const Context& ctx, const Uuid& id) override;
  void addTransfer(std::shared_ptr<TransferItem> item) override;
  void deleteTransfer(const TransferItem* item) override;

  Error CancelAllAndWait(const Context& ctx) override;
  Error WaitForLiveTransfers(const Context& ctx) override;

  // Runs started and not yet returned.
  int Running() const;

  // The work of one scheduling tick: runNext for uploads, then downloads.
  void runItems(const Context& ctx);

  // The task's name in the scheduler.
  static constexpr const char* taskName = "TransferManager run items";

 private:
  explicit transferManager(std::shared_ptr<QueueSignal> added) : added_(std::move(added)) {}
  // The scheduled work: waits while nothing is queued, then runItems.
  void tick(const Context& ctx);
  void runNext(const Context& ctx, TransferDirection direction);
  // Starts the run on a task of its own; fails, with nothing held, when no
  // task can be started.
  Error startRun(const Context& ctx, std::shared_ptr<TransferWorkeri> worker,
                 std::shared_ptr<TransferItem> item, WorkerSlot slot);
  void runEnded(const std::shared_ptr<TransferItem>& item);
  // Applies `change` to the registered item with that id, if there is one.
  void changeItem(const Uuid& id, void (*change)(TransferItem&));
  // Wakes the shut-down waits to look again.
  void changed();
  // Waits until settled() holds (evaluated under liveMu_) or ctx ends.
  Error waitUntil(const Context& ctx, const std::function<bool()>& settled);
  bool liveLocked() const;
  bool queuesEmpty() const;

  KernelRef k_;
  ServiceState state_;
  const std::shared_ptr<QueueSignal> added_;
  SyncMap<Uuid, std::shared_ptr<TransferItem>> transferMap_;

  // An item's liveness changes only through this manager's requests, its
  // registrations and the runs it starts; each of those wakes the waits.
  mutable std::mutex liveMu_;
  std::condition_variable liveCv_;
  std::vector<std::shared_ptr<TransferItem>> running_;  // guarded by liveMu_
};

}  // namespace vexo::transfer
