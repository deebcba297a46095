#include "transfer/transfer_manager.h"

#include <algorithm>

#include "base/task.h"
#include "log/log.h"
#include "transfer/constants.h"
#include "transfer/queue.h"
#include "transfer/task_registration.h"
#include "transfer/transfer_worker.h"

namespace vexo::transfer {

std::shared_ptr<transferManager> transferManager::New(std::shared_ptr<QueueSignal> added) {
  return std::shared_ptr<transferManager>(new transferManager(std::move(added)));
}

Error transferManager::Run(const Context& ctx, kernel::Kernel* k) {
  std::weak_ptr<transferManager> self = weak_from_this();
  return startScheduledService(
      ctx, state_, self, k_.Set(k), taskName,
      [self](const Context& c) {
        if (auto s = self.lock()) s->tick(c);
      },
      mainLoopDelay);
}

void transferManager::Stop(const Context&) {
  state_.Store(kernel::State::kStopped);
  cancelScheduledTask(k_.Lock(), taskName);
}

void transferManager::tick(const Context& ctx) {
  if (added_) {
    // Read before looking, so an item queued meanwhile ends the wait.
    const uint64_t seen = added_->Added();
    if (queuesEmpty()) {
      added_->WaitPast(ctx, seen);
      if (ctx.Done()) return;
    }
  }
  runItems(ctx);
}

void transferManager::runItems(const Context& ctx) {
  runNext(ctx, TransferDirection::Upload);
  runNext(ctx, TransferDirection::Download);
}

void transferManager::runNext(const Context& ctx, TransferDirection direction) {
  if (state_.canRun()) return;
  auto k = k_.Lock();
  // An empty queue is the common case: looking at it first keeps an idle
  // tick down to one lookup and from taking a slot only to give it back.
  auto q = queueFromDirection(direction, k.get());
  if (!q || q->Len() == 0) return;
  auto limiter = kernel::GetService(k.get(), ServiceKeyResourceLimiter);
  if (!limiter.ok() || !(*limiter)->AvailableWorker(ctx)) return;
  auto worker = kernel::GetService(k.get(), ServiceKeyTransferWorker);
  if (!worker.ok()) return;
  WorkerSlot slot = WorkerSlot::TryTake(ctx, *limiter);
  if (!slot) return;
  auto item = q->Next(ctx);
  if (!item) return;
  if (Error err = startRun(ctx, std::move(*worker), item, std::move(slot))) {
    // Short of threads: the item keeps its place in line for a later tick.
    log::WithField("TransferItem", item->ID().String())
        .WithError(err)
        .Warning("could not start transfer run");
    q->Add(ctx, std::move(item));
  }
}

Error transferManager::startRun(const Context& ctx, std::shared_ptr<TransferWorkeri> worker,
                                std::shared_ptr<TransferItem> item, WorkerSlot slot) {
  auto [runCtx, cancel] = WithCancel(WithoutCancel(ctx));
  {
    std::lock_guard l(liveMu_);
    running_.push_back(item);
  }
  // Tasks are copyable functions; the slot is not, so it travels shared and
  // is moved into the run.
  auto heldSlot = std::make_shared<WorkerSlot>(std::move(slot));
  auto self = shared_from_this();
  Error err = StartTask(
      runCtx, [self, worker = std::move(worker), item, heldSlot, cancel = cancel](const Context& c) {
        // The slot, unless the run gave it back already, returns when the
        // argument is destroyed, before the run counts as ended.
        worker->RunTransfer(c, item, std::move(*heldSlot));
        cancel();
        // The slot is free: the next item in line starts now rather than at
        // the next tick, or a queue of small files would move one per tick.
        // It starts before this run counts as ended, so that a wait for the
        // queues and runs to settle never sees the slot taken and no run.
        self->runNext(WithoutCancel(c), item->Direction());
        self->runEnded(item);
      });
  if (err) {
    cancel();
    runEnded(item);
  }
  return err;
}

void transferManager::runEnded(const std::shared_ptr<TransferItem>& item) {
  {
    std::lock_guard l(liveMu_);
    auto it = std::find(running_.begin(), running_.end(), item);
    if (it != running_.end()) running_.erase(it);
  }
  liveCv_.notify_all();
}

int transferManager::Running() const {
  std::lock_guard l(liveMu_);
  return static_cast<int>(running_.size());
}

void transferManager::addTransfer(std::shared_ptr<TransferItem> item) {
  if (!item) return;
  const Uuid id = item->ID();
  transferMap_.Store(id, std::move(item));
  changed();
}

void transferManager::deleteTransfer(const TransferItem* item) {
  if (!item) return;
  transferMap_.Delete(item->ID());
  changed();
}

int transferManager::Len() {
  int n = 0;
  transferMap_.Range([&n](const Uuid&, const std::shared_ptr<TransferItem>&) {
    ++n;
    return true;
  });
  return n;
}

void transferManager::changeItem(const Uuid& id, void (*change)(TransferItem&)) {
  auto [item, found] = transferMap_.Load(id);
  if (!found || !item) return;
  change(*item);
  changed();
}

void transferManager::CancelTransfer(const Context& ctx, const Uuid& id) {
  if (state_.canRun()) return;
  log::WithContext(ctx).WithField("TransferID", id.String()).Debug("cancelling transfer");
  changeItem(id, [](TransferItem& item) { item.SetState(TransferState::Cancelled); });
}

void transferManager::PauseTransfer(const Context& ctx, const Uuid& id) {
  if (state_.canRun()) return;
  log::WithContext(ctx).WithField("TransferID", id.String()).Debug("pausing transfer");
  changeItem(id, [](TransferItem& item) { item.Pause(); });
}

void transferManager::ResumeTransfer(const Context& ctx, const Uuid& id) {
  if (state_.canRun()) return;
  log::WithContext(ctx).WithField("TransferID", id.String()).Debug("resuming transfer");
  changeItem(id, [](TransferItem& item) { item.Resume(); });
}

void transferManager::CancelAll(const Context& ctx) {
  transferMap_.Range([&](const Uuid& id, const std::shared_ptr<TransferItem>&) {
    CancelTransfer(ctx, id);
    return true;
  });
}

void transferManager::CancelByFilter(const Context& ctx, const TransferFilterFunc& filter) {
  if (!filter) return;
  transferMap_.Range([&](const Uuid& id, const std::shared_ptr<TransferItem>& item) {
    if (item && filter(*item)) CancelTransfer(ctx, id);
    return true;
  });
}

void transferManager::changed() {
  // Taking the lock orders this wake-up after a waiter's look, so none is
  // lost between its look and its sleep.
  { std::lock_guard l(liveMu_); }
  liveCv_.notify_all();
}

Error transferManager::waitUntil(const Context& ctx, const std::function<bool()>& settled) {
  Registration onDone = ctx.OnDone([this] { changed(); });
  std::unique_lock l(liveMu_);
  while (!settled()) {
    if (ctx.Done()) return ctx.Err();
    liveCv_.wait(l);
  }
  return {};
}

bool transferManager::liveLocked() const {
  bool live = false;
  transferMap_.Range([&live](const Uuid&, const std::shared_ptr<TransferItem>& item) {
    const TransferState s = item ? item->State() : TransferState::Complete;
    live = s == TransferState::Queued || s == TransferState::Processing;
    return !live;
  });
  if (live) return true;
  return std::any_of(running_.begin(), running_.end(),
                     [](const auto& item) { return item->State() != TransferState::Paused; });
}

bool transferManager::queuesEmpty() const {
  auto k = k_.Lock();
  for (auto d : {TransferDirection::Upload, TransferDirection::Download}) {
    auto q = queueFromDirection(d, k.get());
    if (q && q->Len() > 0) return false;
  }
  return true;
}

Error transferManager::CancelAllAndWait(const Context& ctx) {
  CancelAll(ctx);
  // A queue empties only as its items' runs start, and every run that ends
  // wakes this wait, so the last one to end finds both conditions settled.
  return waitUntil(ctx, [this] { return running_.empty() && queuesEmpty(); });
}

Error transferManager::WaitForLiveTransfers(const Context& ctx) {
  return waitUntil(ctx, [this] { return !liveLocked(); });
}

}  // namespace vexo::transfer
