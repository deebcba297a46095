/*
 * Fans progress events out from one inbox to a bounded queue per subscriber. Publish offers an
 * event to the inbox; publishLoop takes it out, asks the throttle and broadcasts it, while
 * clearLoop sweeps the throttle at a fixed period. Run starts both loops as tasks, and Stop closes
 * the subscriber queues, cancels the tasks and waits until both are counted off. Subscription
 * handles and context callbacks hold the subscriber list weakly, so they can end before or after
 * the service.
 */
#include "transfer/sub_pub.h"

#include <algorithm>

#include "base/task.h"

namespace vexo::transfer {

namespace detail {
// The fan-out list, shared with the subscription handles so that a handle
// can leave it even after the service is gone.
struct subscriberList {
  mutable std::shared_mutex mu;
  bool closed = false;  // the service stopped: no new members
  std::vector<std::shared_ptr<Channel<TransferItemProgress>>> queues;

  void remove(const std::shared_ptr<Channel<TransferItemProgress>>& q) {
    std::unique_lock l(mu);
    std::erase(queues, q);
  }
};
}  // namespace detail

namespace {
// Can run more than once for one subscription, by its context and by its handle: erasing a queue
// that is no longer listed changes nothing. The queue is closed even when the list is gone.
void leave(const std::weak_ptr<detail::subscriberList>& list,
           const std::shared_ptr<Channel<TransferItemProgress>>& queue) {
  if (auto l = list.lock()) l->remove(queue);
  queue->Close();
}
}  // namespace

Subscription::~Subscription() { Release(); }

void Subscription::Release() {
  // Once the registration is reset the context callback is not running, so
  // the two ways out never overlap.
  onDone_.Reset();
  leave(list_, queue_);
}

Result<TransferItemProgress> Subscription::Receive(const Context& ctx) {
  return queue_->Receive(ctx);
}

std::optional<TransferItemProgress> Subscription::TryReceive() { return queue_->TryReceive(); }

std::shared_ptr<subPub> subPub::New(Options opts) {
  return std::shared_ptr<subPub>(new subPub(opts));
}

subPub::subPub(Options opts) : opts_(opts), subs_(std::make_shared<detail::subscriberList>()) {}

subPub::~subPub() = default;

Error subPub::Run(const Context& ctx, kernel::Kernel*) {
  Context taskCtx;
  {
    std::lock_guard l(tasksMu_);
    if (state_.Load() == kernel::State::kRunning) return {};  // its tasks already run
    auto [c, cancel] = WithCancel(ctx);
    taskCtx = c;
    cancelTasks_ = cancel;
    // Both tasks are counted before either starts, so a Stop that comes at once waits for both.
    // Run itself counts off a task that could not be started.
    runningTasks_ = 2;
    state_.Store(kernel::State::kRunning);
  }
  // Each task's copy keeps the service alive until its loop has returned.
  auto self = shared_from_this();
  Error err = StartTask(taskCtx, [self](const Context& c) {
    self->publishLoop(c);
    self->taskDone();
  });
  if (err) taskDone();
  if (Error e = StartTask(taskCtx, [self](const Context& c) {
        self->clearLoop(c);
        self->taskDone();
      })) {
    taskDone();
    if (!err) err = e;
  }
  if (err) return Wrap(err, "could not start progress tasks");
  return {};
}

void subPub::taskDone() {
  std::lock_guard l(tasksMu_);
  if (--runningTasks_ == 0) tasksCv_.notify_all();
}

void subPub::Stop(const Context&) {
  state_.Store(kernel::State::kStopped);
  {
    std::unique_lock l(subs_->mu);
    // Set under the same lock that empties the list: a Subscribe already past its state check
    // either has its queue closed here or finds the flag set and returns null. No queue can slip
    // in afterwards and stay open.
    subs_->closed = true;
    for (auto& q : subs_->queues) q->Close();
    subs_->queues.clear();
  }
  std::unique_lock l(tasksMu_);
  if (cancelTasks_) cancelTasks_();
  // Waiting gives up tasksMu_, which the tasks need to count themselves off. If Run was never
  // called the count is 0 and this returns at once.
  tasksCv_.wait(l, [this] { return runningTasks_ == 0; });
}

void subPub::Publish(const Context&, const TransferItemProgress& ev) {
  if (state_.Load() != kernel::State::kRunning) return;
  (void)publishChan_.TrySend(ev);
}

std::unique_ptr<Subscription> subPub::Subscribe(const Context& ctx) {
  if (state_.Load() != kernel::State::kRunning) return nullptr;
  auto queue = std::make_shared<Channel<TransferItemProgress>>(subscriberCapacity);
  {
    std::unique_lock l(subs_->mu);
    if (subs_->closed) return nullptr;
    subs_->queues.push_back(queue);
  }
  std::unique_ptr<Subscription> sub(new Subscription(subs_, queue));
  // Held weakly so that a long-lived context does not keep the list alive after the service is
  // gone.
  std::weak_ptr<detail::subscriberList> list = subs_;
  sub->onDone_ = ctx.OnDone([list, queue] { leave(list, queue); });
  return sub;
}

size_t subPub::Subscribers() const {
  std::shared_lock l(subs_->mu);
  return subs_->queues.size();
}

void subPub::publishLoop(const Context& ctx) {
  for (;;) {
    auto ev = publishChan_.Receive(ctx);
    // Stop does not close the inbox; the loop ends because its context is cancelled.
    if (!ev.ok()) return;
    if (!throttle_.shouldSend(*ev, Clock::now())) continue;
    broadcast(*ev);
    // Events the throttle rejects never get here, so a run of them is drained without pauses.
    if (opts_.broadcastPause.count() > 0 && ctx.WaitFor(opts_.broadcastPause)) return;
  }
}

void subPub::broadcast(const TransferItemProgress& ev) {
  // Sending only reads the list, so a shared lock is enough; it still keeps Stop and leaving
  // subscribers from changing the list during the loop.
  std::shared_lock l(subs_->mu);
  for (auto& q : subs_->queues) (void)q->TrySend(ev);
}

void subPub::clearLoop(const Context& ctx) {
  while (!ctx.WaitFor(sweepPeriod)) throttle_.sweep(Clock::now());
}

}  // namespace vexo::transfer
