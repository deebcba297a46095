// The worker limiter ("Resource Limiter"): counts the transfer runs that hold
// a worker slot and grants slots while that count is below a maximum it
// recomputes every second from the number of transfer servers and the
// configured workers per server.
//
// Contract:
// - The maximum is min(servers × workers per server, processor cores seen at
//   start). It is 0, so nothing starts, until the first computation (one
//   period after Run) and whenever no server is known.
// - Workers per server is 1 until set, and any setting below 2 counts as 1.
// - Slots are taken and given back through WorkerSlot, which returns its slot
//   exactly once whatever way the run ends. The count has no lower bound of
//   its own: a StopWorker without a StartWorker drives it below 0.
// - Stop refuses new slots at once, then waits (polling every 10 ms) until
//   every slot has come back or its context ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/service_state.h"

namespace vexo::transfer {

class ResourceLimiteri : public kernel::Servicer {
 public:
  // Whether a slot is free now: running and fewer slots held than the
  // maximum. The answer may be stale by the time a slot is taken.
  virtual bool AvailableWorker(const Context& ctx) = 0;
  // Stores n when n >= 2, else 1; the maximum follows at its next
  // computation.
  virtual void SetWorkersPerServer(int32_t n) = 0;
  // Takes a slot unconditionally.
  virtual void StartWorker(const Context& ctx) = 0;
  // Gives a slot back.
  virtual void StopWorker(const Context& ctx) = 0;
  // Takes a slot only when one is free, in one atomic step, so that two
  // callers never share the last slot; false when none is free or the
  // limiter is not running.
  virtual bool TryStartWorker(const Context& ctx) = 0;
};

// One run's worker slot. It is given back exactly once: by Release, or at the
// latest when the slot is destroyed, to the limiter it was taken from, even
// when that limiter can no longer be looked up (a run outliving the kernel's
// stop still gives its slot back, so the limiter's Stop is not held up).
// Movable, not copyable; used by one task at a time.
class WorkerSlot {
 public:
  // Holds no slot.
  WorkerSlot() = default;
  // A held slot when `limiter` had one free (TryStartWorker); otherwise one
  // that holds nothing.
  static WorkerSlot TryTake(const Context& ctx, std::shared_ptr<ResourceLimiteri> limiter);

  WorkerSlot(WorkerSlot&& o) noexcept = default;
  WorkerSlot& operator=(WorkerSlot&& o) noexcept;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
  ~WorkerSlot();

  bool Held() const { return limiter_ != nullptr; }
  explicit operator bool() const { return Held(); }
  // Gives the slot back; nothing when none is held (any longer).
  void Release(const Context& ctx);

 private:
  explicit WorkerSlot(std::shared_ptr<ResourceLimiteri> limiter) : limiter_(std::move(limiter)) {}
  std::shared_ptr<ResourceLimiteri> limiter_;
};

class resourceLimiter final : public ResourceLimiteri,
                              public std::enable_shared_from_this<resourceLimiter> {
 public:
  struct Options {
    // Processor cores the maximum may not exceed; 0 means the number of
    // logical processors when the limiter is made.
    int32_t cores = 0;
    // How often the maximum is recomputed.
    std::chrono::milliseconds period{1000};
  };

  static std::shared_ptr<resourceLimiter> New(Options opts);
  static std::shared_ptr<resourceLimiter> New() { return New(Options{}); }

  // Registers "ResourceLimiter SetMaximumWorkers" with the scheduler found in
  // k, retrying every 100 ms until it is accepted or ctx ends.
  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override { return state_.Load(); }
  void Stop(const Context& ctx) override;

  bool AvailableWorker(const Context& ctx) override;
  void SetWorkersPerServer(int32_t n) override;
  void StartWorker(const Context& ctx) override;
  void StopWorker(const Context& ctx) override;
  bool TryStartWorker(const Context& ctx) override;

  int32_t CurrentWorkers() const { return currentWorkers_.load(); }
  int32_t MaxWorkers() const { return maxWorkers_.load(); }
  int32_t WorkersPerServer() const { return workersPerServer_.load(); }
  int32_t Cores() const { return cores_; }

  // The task's name in the scheduler.
  static constexpr const char* taskName = "ResourceLimiter SetMaximumWorkers";

 private:
  explicit resourceLimiter(Options opts);
  void setMaximumWorkers();

  const int32_t cores_;
  const std::chrono::milliseconds period_;
  std::atomic<int32_t> currentWorkers_{0};
  KernelRef k_;
  std::atomic<int32_t> maxWorkers_{0};
  ServiceState state_;
  std::atomic<int32_t> workersPerServer_{0};
};

}  // namespace vexo::transfer
