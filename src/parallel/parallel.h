// RunParallel applies one function to every item of a pulled input sequence
// on several tasks at once and hands the results back in input order.
//
//   auto out = parallel::RunParallel<Request, Reply>(ctx, pull, 4, hashOne);
//   while (auto reply = out.Next()) Send(*reply);
//
// The look-ahead is bounded: the feeder stays at most 2 × workers items (plus
// the one in its hands) ahead of the consumer, so a slow consumer holds back
// reading the input, and memory stays proportional to the number of workers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"

namespace vexo::parallel {

namespace detail {

// A one-place queue that receives the result of exactly one job. Closing it
// without a result says that no worker will ever produce one.
template <typename Out>
using Slot = Channel<Out>;

template <typename Out>
using SlotPtr = std::shared_ptr<Slot<Out>>;

// Slots are recycled instead of being made per item.
template <typename Out>
class SlotPool {
 public:
  SlotPtr<Out> Get() {
    std::lock_guard l(mu_);
    if (free_.empty()) return std::make_shared<Slot<Out>>(1);
    SlotPtr<Out> s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  // Only an emptied, still open slot may come back.
  void Put(SlotPtr<Out> s) {
    std::lock_guard l(mu_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<SlotPtr<Out>> free_;
};

// What the consumer side needs of a run, whatever its input type.
template <typename Out>
struct RunCore : std::enable_shared_from_this<RunCore<Out>> {
  RunCore(Context ctx, CancelFunc cancel, size_t resultCapacity)
      : runCtx(std::move(ctx)), cancelRun(std::move(cancel)), results(resultCapacity) {}
  virtual ~RunCore() = default;
  // Empties the jobs queue until it is closed.
  virtual void DrainJobs() = 0;

  Context runCtx;
  CancelFunc cancelRun;
  // Slots in the order the feeder queued them, which is input order.
  Channel<SlotPtr<Out>> results;
  SlotPool<Out> pool;
};

template <typename In, typename Out>
struct Job {
  In value;
  SlotPtr<Out> output;
};

template <typename In, typename Out>
struct Run final : RunCore<Out> {
  Run(Context ctx, CancelFunc cancel, size_t workers, std::function<std::optional<In>()> in,
      std::function<Out(In)> fn)
      : RunCore<Out>(std::move(ctx), std::move(cancel), 2 * workers),
        input(std::move(in)),
        transform(std::move(fn)) {}

  void DrainJobs() override {
    while (jobs.Receive(Background()).ok()) {
    }
  }

  static void Worker(const std::shared_ptr<Run>& run, const Context& ctx) {
    for (;;) {
      auto job = run->jobs.Receive(ctx);
      if (!job.ok()) return;
      if (ctx.Done()) {
        // Handed over in the same instant the run ended: leave it undone, and
        // say so, since the consumer may already be waiting on its slot.
        job->output->Close();
        return;
      }
      (void)job->output->Send(Background(), run->transform(std::move(job->value)));
    }
  }

  static void Feeder(const std::shared_ptr<Run>& run, const Context& ctx) {
    while (!ctx.Done()) {
      std::optional<In> item = run->input();
      if (!item || ctx.Done()) break;
      SlotPtr<Out> slot = run->pool.Get();
      // The slot is queued before the job is handed over so that results keep
      // input order whichever worker finishes first.
      if (!run->results.Send(ctx, slot).ok()) break;
      if (!run->jobs.Send(ctx, Job<In, Out>{std::move(*item), slot}).ok()) {
        // No worker took the job; the consumer must not wait for its result.
        slot->Close();
        break;
      }
    }
    run->results.Close();
    run->jobs.Close();
  }

  std::function<std::optional<In>()> input;
  std::function<Out(In)> transform;
  // Unbuffered: a job leaves the feeder only when a worker takes it.
  Channel<Job<In, Out>> jobs{0};
};

}  // namespace detail

// The results of a RunParallel call, consumed once, in input order.
// Destroying it stops the run as Stop() does.
template <typename Out>
class ParallelOutput {
 public:
  ParallelOutput() = default;
  explicit ParallelOutput(std::shared_ptr<detail::RunCore<Out>> core) : core_(std::move(core)) {}
  // An output that never started: empty, with the reason.
  explicit ParallelOutput(Error start_failure) : start_failure_(std::move(start_failure)) {}
  ParallelOutput(ParallelOutput&& o) noexcept = default;
  ParallelOutput& operator=(ParallelOutput&& o) noexcept {
    if (this != &o) {
      Stop();
      core_ = std::move(o.core_);
      start_failure_ = std::move(o.start_failure_);
    }
    return *this;
  }
  ParallelOutput(const ParallelOutput&) = delete;
  ParallelOutput& operator=(const ParallelOutput&) = delete;
  ~ParallelOutput() { Stop(); }

  // The next result, waiting for it; nullopt once the output has ended
  // (input exhausted, context ended, or Stop called).
  std::optional<Out> Next() {
    if (!core_) return std::nullopt;
    auto slot = core_->results.Receive(core_->runCtx);
    if (!slot.ok()) {
      Stop();
      return std::nullopt;
    }
    // A queued slot is always either filled by the worker that took its job or
    // closed by whoever knows no worker will, so this wait always ends.
    auto result = (*slot)->Receive(Background());
    if (!result.ok()) {
      Stop();
      return std::nullopt;
    }
    core_->pool.Put(std::move(*slot));
    return std::move(*result);
  }

  // Ends the run early: cancels it and returns once the feeder has let go of
  // both queues. Workers still inside the transform end on their own after it.
  void Stop() {
    if (!core_) return;
    std::shared_ptr<detail::RunCore<Out>> core = std::move(core_);
    core_.reset();
    core->cancelRun();
    // The feeder's sends end with the cancellation; it then closes the
    // results queue and right after it the jobs queue. Draining both here
    // waits for that and lets go of anything still queued.
    while (core->results.Receive(Background()).ok()) {
    }
    core->DrainJobs();
  }

  // Why the run could not start its tasks (its output is then empty); no
  // error once it has started.
  const Error& StartFailure() const { return start_failure_; }

 private:
  std::shared_ptr<detail::RunCore<Out>> core_;
  Error start_failure_;
};

// Starts `workers` tasks applying `transform` to the items `input` yields
// (nullopt: no more items) and returns their results in input order. Work
// starts at once, before the caller consumes anything. When ctx ends, workers
// take no further jobs, the feeder stops pulling and the output ends after the
// results of the jobs already taken. `transform` must be safe to call
// concurrently; `input` is only ever called from one task at a time.
// Workers 0 (or fewer) means 1. Short of tasks, the run goes on with the
// workers that did start; when not even one worker and the feeder can start,
// the output is empty and StartFailure() says why.
template <typename In, typename Out>
ParallelOutput<Out> RunParallel(const Context& ctx, std::function<std::optional<In>()> input,
                                int workers, std::function<Out(In)> transform) {
  size_t n = workers < 1 ? 1 : static_cast<size_t>(workers);
  auto [runCtx, cancel] = WithCancel(ctx);
  auto run = std::make_shared<detail::Run<In, Out>>(runCtx, cancel, n, std::move(input),
                                                    std::move(transform));
  Error err;
  size_t started = 0;
  for (; started < n; ++started) {
    err = StartTask(runCtx, [run](const Context& c) { detail::Run<In, Out>::Worker(run, c); });
    if (err) break;
  }
  if (started > 0) {
    err = StartTask(runCtx, [run](const Context& c) { detail::Run<In, Out>::Feeder(run, c); });
    if (!err) return ParallelOutput<Out>(std::move(run));
  }
  // The workers that did start see the cancellation and end.
  cancel();
  run->results.Close();
  run->jobs.Close();
  return ParallelOutput<Out>(std::move(err));
}

}  // namespace vexo::parallel
