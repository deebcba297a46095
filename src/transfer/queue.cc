/*
 * Holds transfer items in a deque guarded by mu_. Run stores the kernel and opens the queue; Add
 * looks up the progress service there, publishes, appends and then notifies the signal, while Next
 * pops from the front. Add, Next and Len check the state before they take the lock.
 */
#include "transfer/queue.h"

#include "log/log.h"
#include "transfer/sub_pub.h"

namespace vexo::transfer {

std::shared_ptr<Queuei> queueFromDirection(TransferDirection direction, kernel::Kernel* k) {
  const auto& key =
      direction == TransferDirection::Upload ? ServiceKeyUploadQueue : ServiceKeyDownloadQueue;
  auto q = kernel::GetService(k, key);
  if (!q.ok()) return nullptr;
  return *q;
}

Error queue::Run(const Context&, kernel::Kernel* k) {
  k_.Set(k);
  // Set after the kernel, so an Add that sees the running state has a kernel to look in.
  state_.Store(kernel::State::kRunning);
  return {};
}

void queue::Stop(const Context&) { state_.Store(kernel::State::kStopped); }

void queue::Add(const Context& ctx, std::shared_ptr<TransferItem> item) {
  // canRun() is true while the queue is not running, here and in Len and Next, so a true answer
  // means refuse.
  if (!item || state_.canRun()) return;
  log::WithContext(ctx).WithField("TransferItem", *item).Info("adding transfer item");
  auto k = k_.Lock();
  auto subPub = kernel::GetService(k.get(), ServiceKeySubPub);
  if (!subPub.ok()) {
    log::WithContext(ctx).WithError(subPub.error()).Error("could not publish item is queued");
  }
  // Publishing never waits, so it can happen under the lock; that keeps the
  // events of items added one after another in queue order.
  {
    std::lock_guard l(mu_);
    if (subPub.ok()) (*subPub)->Publish(ctx, item->progress());
    items_.push_back(std::move(item));
  }
  // Comes after the append, so a waiter that wakes and looks can find the item.
  if (added_) added_->Notify();
}

int queue::Len() {
  if (state_.canRun()) return 0;
  std::lock_guard l(mu_);
  return static_cast<int>(items_.size());
}

std::shared_ptr<TransferItem> queue::Next(const Context& ctx) {
  if (state_.canRun()) return nullptr;
  std::shared_ptr<TransferItem> item;
  {
    std::lock_guard l(mu_);
    if (items_.empty()) return nullptr;
    item = std::move(items_.front());
    items_.pop_front();
  }
  log::WithContext(ctx)
      .WithField("TransferItem", *item)
      .Info("popping transfer item for processing");
  return item;
}

}  // namespace vexo::transfer
