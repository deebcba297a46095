// Pulse: the periodic task scheduler. Other services hand it named functions
// to run again and again, each at its own interval.
//
// Contract:
// - A task runs in a task of its own (StartTask), never concurrently with
//   itself. Its next run is due one interval after its previous run ended, so
//   a slow run pushes every later run back; the first run comes one interval
//   after scheduling, not at once.
// - A task's function gets a context that ends when the run is cancelled
//   (CancelTask, Stop) or its run time limit passes.
// - Errors returned by a function are not logged here; the task's error
//   callback or the function itself reports them. Without options an erroring
//   task keeps running at its interval.
// - Scheduling and cancelling are accepted only while the scheduler runs.
// - A task due again within a second waits for its next run in the task
//   of its last run (parked) instead of going back to the loop; each run
//   still gets a fresh context with the task hooks applied. A waiting task,
//   on the heap or parked, blocks a new task of its name.
// - Idle cost: a steady tick wakes its own thread once per run; the loop
//   thread sleeps until the earliest due time on the heap (an hour when
//   nothing waits) and wakes early only when a task due sooner is added.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kernel/kernel.h"

namespace vexo::scheduler {

using Duration = Clock::duration;
using TaskFunc = std::function<void(const Context&)>;
using ErrorTaskFunc = std::function<Error(const Context&)>;

namespace detail {
struct task;
class Wakeup;
}  // namespace detail

// Adjusts a new task record; options apply in the order given, after the
// defaults. Build them with the With* functions below.
using TaskOpt = std::function<void(detail::task&)>;

// Called with every error the task's function returns.
TaskOpt WithErrorFunc(std::function<void(const Error&)> fn);
// Ends the task at its first error.
TaskOpt WithStopOnError();
// Ends the task once it has returned `n` errors (n <= 0: at its first error).
TaskOpt WithMaxErrors(int n);
// With WithMaxErrors: a run without error renews the whole error budget.
TaskOpt WithResetErrorsOnSuccess();
// Ends the task after `n` runs (n <= 0: after its first run).
TaskOpt WithMaxCalls(int n);
// Limits one run: its context ends when `d` has passed.
TaskOpt WithMaxRuntime(Duration d);
// Delay before the next run after a run without error.
TaskOpt WithOnSuccessDelay(Duration d);
// Delay before the next run after a run that returned an error.
TaskOpt WithOnErrorDelay(Duration d);

class Pulse;
// Adjusts a new scheduler; none exist yet.
using PulseOpt = std::function<void(Pulse&)>;

class Pulse final : public kernel::Servicer, public std::enable_shared_from_this<Pulse> {
 public:
  // A scheduler in state initialised with no tasks.
  static std::shared_ptr<Pulse> New(const std::vector<PulseOpt>& opts = {});
  ~Pulse() override;
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // Starts the scheduling loop. The loop keeps ctx's values but not its
  // cancellation: it ends only through Stop. ErrAlreadyStarted when running.
  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override;
  // Ends the loop and cancels every running function's context; does not
  // wait for them to return, so a function must own or share whatever it
  // touches. Contexts end after the scheduler's locks are released: a
  // function reacting to its cancellation may call the scheduler. Waiting
  // tasks are never run by this loop again.
  void Stop(const Context& ctx) override;

  // ScheduleErrorTask with a function that never reports an error.
  Error ScheduleTask(std::string name, TaskFunc f, Duration interval,
                     const std::vector<TaskOpt>& opts = {});
  // Fails with "cannot schedule task on service with state <state>" unless
  // running, with "task of name '<name>' already scheduled" while a task of
  // that name waits for its next run (a task whose function is running right
  // now does not count; when that run ends, the newer task keeps the name
  // and the older one is dropped), and with "task '<name>' has no function".
  Error ScheduleErrorTask(std::string name, ErrorTaskFunc f, Duration interval,
                          const std::vector<TaskOpt>& opts = {});
  // Cancels the running function of that name, if any (it is not run
  // again), and removes the waiting task of that name, if any. Does nothing
  // unless running.
  void CancelTask(const std::string& name);

 private:
  struct runningEntry {
    std::shared_ptr<detail::task> t;
    CancelFunc cancel;
    Clock::time_point startedAt;
    bool stopped = false;
  };

  Pulse();
  void loop(const Context& ctx, const std::shared_ptr<detail::Wakeup>& wake);
  // Runs t, and again for as long as it stays parked with this task.
  void runTask(const std::shared_ptr<detail::task>& t, const Context& loopCtx, Context runCtx,
               CancelFunc cancel);
  // Ends a run and forgets it. When t is to run again, was not stopped and
  // no task of its name waits already, it is parked (mayPark, due within
  // the park horizon; true returned: it waits on its park wait, which is
  // closed when it is cancelled) or put back on the heap.
  bool endRun(const std::shared_ptr<detail::task>& t, bool again, bool mayPark);
  // When a parked t falls due: its next run's context and cancel, recorded
  // as running; nothing when it was cancelled or the scheduler stopped.
  std::optional<std::pair<Context, CancelFunc>> resumeRun(const std::shared_ptr<detail::task>& t,
                                                          const Context& loopCtx);
  // Under tasksMU_: pushes t on the heap. Returns the loop's wake-up to
  // signal (once the lock is released) when t is due before the loop means
  // to wake anyway; null otherwise.
  std::shared_ptr<detail::Wakeup> pushLocked(std::shared_ptr<detail::task> t);
  bool waitingLocked(const std::string& name) const;

  mutable std::shared_mutex stateMU_;
  kernel::State state_ = kernel::State::kInitialised;  // guarded by stateMU_
  CancelFunc loopCancel_;                              // guarded by stateMU_

  mutable std::mutex tasksMU_;
  // Min-heap by next-run time (see detail::task::due).
  std::vector<std::shared_ptr<detail::task>> tasks_;
  // Runs in progress; several may share a name (see ScheduleErrorTask).
  std::vector<runningEntry> runningTasks_;
  // Tasks waiting for their next run in the task of their last run.
  std::vector<std::shared_ptr<detail::task>> parked_;
  // The current loop's wake-up signal, capacity one.
  std::shared_ptr<detail::Wakeup> wake_;
};

// The kernel key of the scheduler service.
extern const kernel::Key<Pulse> ServiceKeyPulse;

}  // namespace vexo::scheduler
