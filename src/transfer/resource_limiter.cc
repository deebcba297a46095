/*
 * Grants worker slots by comparing two atomics: the slots held and a maximum that a scheduled task
 * recomputes. Run registers that task, WorkerSlot takes and returns slots, and Stop cancels the
 * task and waits for the count to reach zero. Lowering the maximum takes no held slot back;
 * TryStartWorker just refuses until the count is below it.
 */
#include "transfer/resource_limiter.h"

#include <algorithm>
#include <thread>

#include "transfer/connection_manager.h"
#include "transfer/task_registration.h"

namespace vexo::transfer {

namespace {
// How often Stop looks whether every slot has come back.
constexpr std::chrono::milliseconds stopPoll{10};

int32_t processorCores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int32_t>(std::min<unsigned>(n, INT32_MAX));
}
}  // namespace

WorkerSlot WorkerSlot::TryTake(const Context& ctx, std::shared_ptr<ResourceLimiteri> limiter) {
  if (!limiter || !limiter->TryStartWorker(ctx)) return WorkerSlot();
  return WorkerSlot(std::move(limiter));
}

WorkerSlot& WorkerSlot::operator=(WorkerSlot&& o) noexcept {
  // Without this check a self-move would give back the slot still in use.
  if (this != &o) {
    Release(Background());
    limiter_ = std::move(o.limiter_);
  }
  return *this;
}

WorkerSlot::~WorkerSlot() { Release(Background()); }

void WorkerSlot::Release(const Context& ctx) {
  // Emptied before StopWorker is called, so a second Release or the destructor finds nothing to
  // return.
  if (auto l = std::exchange(limiter_, nullptr)) l->StopWorker(ctx);
}

std::shared_ptr<resourceLimiter> resourceLimiter::New(Options opts) {
  return std::shared_ptr<resourceLimiter>(new resourceLimiter(opts));
}

resourceLimiter::resourceLimiter(Options opts)
    : cores_(opts.cores > 0 ? opts.cores : processorCores()), period_(opts.period) {}

Error resourceLimiter::Run(const Context& ctx, kernel::Kernel* k) {
  // Weak, so the scheduled task does not keep the limiter alive and does nothing once it is gone.
  std::weak_ptr<resourceLimiter> self = weak_from_this();
  return startScheduledService(
      ctx, state_, self, k_.Set(k), taskName,
      [self](const Context&) {
        if (auto s = self.lock()) s->setMaximumWorkers();
      },
      period_);
}

void resourceLimiter::Stop(const Context& ctx) {
  // Refuse new slots first, so that the wait below only gets shorter.
  state_.Store(kernel::State::kStopped);
  cancelScheduledTask(k_.Lock(), taskName);
  while (currentWorkers_.load() > 0) {
    // If the context ends first, slots still held stay counted until their owners release them.
    if (ctx.WaitFor(stopPoll)) return;
  }
}

bool resourceLimiter::AvailableWorker(const Context&) {
  if (state_.canRun()) return false;
  return currentWorkers_.load() < maxWorkers_.load();
}

void resourceLimiter::SetWorkersPerServer(int32_t n) { workersPerServer_.store(n >= 2 ? n : 1); }

void resourceLimiter::StartWorker(const Context&) { currentWorkers_.fetch_add(1); }

void resourceLimiter::StopWorker(const Context&) { currentWorkers_.fetch_sub(1); }

bool resourceLimiter::TryStartWorker(const Context&) {
  if (state_.canRun()) return false;
  int32_t cur = currentWorkers_.load();
  while (cur < maxWorkers_.load()) {
    // A failed exchange reloads cur and the limit is checked again: with a maximum of 3 and two
    // callers at 2, one reaches 3 and the other then sees 3 and gets nothing.
    if (currentWorkers_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

void resourceLimiter::setMaximumWorkers() {
  int64_t servers = 0;
  auto k = k_.Lock();
  if (auto cm = kernel::GetService(k.get(), ServiceKeyConnectionManager); cm.ok()) {
    servers = std::max((*cm)->Len(), 0);
  }
  int64_t perServer = workersPerServer_.load();
  if (perServer <= 0) perServer = 1;
  // Multiplied in 64 bits and capped before narrowing: 4 servers with 5 workers each on 2 cores
  // give min(20, 2) = 2. Without a connection manager servers stays 0, and so does the maximum.
  maxWorkers_.store(static_cast<int32_t>(std::min<int64_t>(servers * perServer, cores_)));
}

}  // namespace vexo::transfer
