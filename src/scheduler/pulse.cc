#include "scheduler/pulse.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/task.h"
#include "log/log.h"

namespace vexo::scheduler {

const kernel::Key<Pulse> ServiceKeyPulse = kernel::NewKey<Pulse>("Pulse");

namespace detail {

struct task {
  std::function<void(const Error&)> errorFunc;
  ErrorTaskFunc f;
  Duration frequency{};
  Clock::time_point lastRun;
  int maxErrors = 0;
  std::optional<Duration> maxRuntime;
  std::string name;
  Duration onSuccessDelay{};
  Duration onErrorDelay{};
  std::optional<int> remainingCalls;
  std::optional<int> remainingErrors;
  bool resetErrorsOnSuccess = false;
  bool stopOnError = false;
  // Where the task waits while parked (see Pulse::endRun).
  std::shared_ptr<Wakeup> parkWait;

  Clock::time_point due() const { return lastRun + frequency; }
};

// The loop's wake-up signal: one pending signal at most (a second one is
// absorbed), plus the end of the loop. A condition variable with a deadline
// lets the loop sleep until its next due time with no timer of its own.
class Wakeup {
 public:
  void Signal() {
    {
      std::lock_guard l(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // Waits for a signal, the deadline or the close; false once closed.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, deadline, [&] { return pending_ || closed_; });
    pending_ = false;
    return !closed_;
  }

  // Guarded by the scheduler's task lock: when the loop means to wake
  // without a signal (until its first look at the heap no push needs to
  // wake it), and whether Stop has ended it.
  Clock::time_point planned = Clock::time_point::min();
  bool halted = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace detail

namespace {

using detail::task;

constexpr Duration kIdleWait = std::chrono::hours(1);
// A task due again within this stays with its task until its next run
// rather than going back to the loop: a steady tick then costs one thread
// wake-up per run instead of three (loop, hand-off, return to the loop).
constexpr Duration kParkHorizon = std::chrono::seconds(1);

// Heap order for std::push_heap and friends: a max-heap of "later", so the
// front is the task due first.
bool dueLater(const std::shared_ptr<task>& a, const std::shared_ptr<task>& b) {
  return b->due() < a->due();
}

// Runs the function once and updates the task's counters; true when the task
// is to run again.
bool runOnce(task& t, const Context& ctx) {
  Error err = t.f(ctx);
  if (err) {
    if (t.errorFunc) t.errorFunc(err);
    if (t.stopOnError) return false;
    if (t.remainingErrors && --*t.remainingErrors <= 0) return false;
    t.frequency = t.onErrorDelay;
  } else {
    t.frequency = t.onSuccessDelay;
    // The budget is renewed only by a run that went well: renewing it after
    // errors too would mean it could never run out.
    if (t.remainingErrors && t.resetErrorsOnSuccess) t.remainingErrors = t.maxErrors;
  }
  if (t.remainingCalls && --*t.remainingCalls <= 0) return false;
  t.lastRun = Clock::now();
  return true;
}

}  // namespace

TaskOpt WithErrorFunc(std::function<void(const Error&)> fn) {
  return [fn = std::move(fn)](task& t) { t.errorFunc = fn; };
}
TaskOpt WithStopOnError() {
  return [](task& t) { t.stopOnError = true; };
}
TaskOpt WithMaxErrors(int n) {
  return [n](task& t) {
    t.maxErrors = n;
    t.remainingErrors = n;
  };
}
TaskOpt WithResetErrorsOnSuccess() {
  return [](task& t) { t.resetErrorsOnSuccess = true; };
}
TaskOpt WithMaxCalls(int n) {
  return [n](task& t) { t.remainingCalls = n; };
}
TaskOpt WithMaxRuntime(Duration d) {
  return [d](task& t) { t.maxRuntime = d; };
}
TaskOpt WithOnSuccessDelay(Duration d) {
  return [d](task& t) { t.onSuccessDelay = d; };
}
TaskOpt WithOnErrorDelay(Duration d) {
  return [d](task& t) { t.onErrorDelay = d; };
}

Pulse::Pulse() = default;
Pulse::~Pulse() = default;

std::shared_ptr<Pulse> Pulse::New(const std::vector<PulseOpt>& opts) {
  std::shared_ptr<Pulse> p(new Pulse());
  for (const auto& o : opts) o(*p);
  return p;
}

kernel::State Pulse::State() const {
  std::shared_lock l(stateMU_);
  return state_;
}

Error Pulse::Run(const Context& ctx, kernel::Kernel*) {
  std::unique_lock l(stateMU_);
  if (state_ == kernel::State::kRunning) return kernel::ErrAlreadyStarted();
  auto [loopCtx, cancel] = WithCancel(WithoutCancel(ctx));
  loopCancel_ = std::move(cancel);
  auto wake = std::make_shared<detail::Wakeup>();
  {
    std::lock_guard tl(tasksMU_);
    std::make_heap(tasks_.begin(), tasks_.end(), dueLater);
    wake_ = wake;
  }
  // The loop holds the scheduler alive until Stop ends it.
  if (Error err = StartTask(
          loopCtx, [self = shared_from_this(), wake](const Context& c) { self->loop(c, wake); })) {
    loopCancel_();
    return Wrap(err, "could not start the scheduling loop");
  }
  state_ = kernel::State::kRunning;
  return {};
}

void Pulse::Stop(const Context& ctx) {
  CancelFunc loopCancel;
  std::vector<std::string> names;
  std::vector<CancelFunc> cancels;
  std::vector<std::shared_ptr<detail::Wakeup>> parkedWakes;
  {
    std::unique_lock l(stateMU_);
    state_ = kernel::State::kStopped;
    loopCancel = loopCancel_;
    std::lock_guard tl(tasksMU_);
    // Halted and marked before any context ends, so neither the loop nor a
    // run that ends on the cancellation puts anything in motion again.
    if (wake_) wake_->halted = true;
    for (auto& e : runningTasks_) {
      e.stopped = true;
      names.push_back(e.t->name);
      cancels.push_back(e.cancel);
    }
    for (auto& t : parked_) parkedWakes.push_back(t->parkWait);
    parked_.clear();
  }
  // Outside the scheduler's locks: the callbacks of these contexts belong to
  // the functions, which may call the scheduler.
  for (const auto& name : names) {
    log::WithField("Task", name).WithContext(ctx).Info("stopping running task");
  }
  if (loopCancel) loopCancel();
  for (auto& c : cancels) c();
  for (auto& w : parkedWakes) w->Close();
}

Error Pulse::ScheduleTask(std::string name, TaskFunc f, Duration interval,
                          const std::vector<TaskOpt>& opts) {
  if (!f) return ScheduleErrorTask(std::move(name), nullptr, interval, opts);
  return ScheduleErrorTask(
      std::move(name),
      [f = std::move(f)](const Context& c) {
        f(c);
        return Error();
      },
      interval, opts);
}

Error Pulse::ScheduleErrorTask(std::string name, ErrorTaskFunc f, Duration interval,
                               const std::vector<TaskOpt>& opts) {
  if (auto s = State(); s != kernel::State::kRunning) {
    return Errorf("cannot schedule task on service with state {}", kernel::StateString(s));
  }
  if (!f) return Errorf("task '{}' has no function", name);
  std::unique_lock l(tasksMU_);
  if (waitingLocked(name)) return Errorf("task of name '{}' already scheduled", name);
  auto t = std::make_shared<task>();
  t->f = std::move(f);
  t->frequency = interval;
  t->lastRun = Clock::now();
  t->name = std::move(name);
  t->onSuccessDelay = interval;
  t->onErrorDelay = interval;
  for (const auto& o : opts) o(*t);
  auto wake = pushLocked(std::move(t));
  l.unlock();
  if (wake) wake->Signal();
  return {};
}

void Pulse::CancelTask(const std::string& name) {
  if (State() != kernel::State::kRunning) return;
  std::vector<CancelFunc> cancels;
  std::vector<std::shared_ptr<detail::Wakeup>> parkedWakes;
  {
    std::lock_guard l(tasksMU_);
    std::erase_if(parked_, [&](const std::shared_ptr<task>& t) {
      if (t->name != name) return false;
      parkedWakes.push_back(t->parkWait);
      return true;
    });
    for (auto& e : runningTasks_) {
      if (e.t->name != name) continue;
      e.stopped = true;
      cancels.push_back(e.cancel);
    }
    auto it =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t->name == name; });
    if (it != tasks_.end()) {
      tasks_.erase(it);
      std::make_heap(tasks_.begin(), tasks_.end(), dueLater);
    }
  }
  for (auto& c : cancels) c();
  for (auto& w : parkedWakes) w->Close();
}

bool Pulse::waitingLocked(const std::string& name) const {
  return std::any_of(tasks_.begin(), tasks_.end(),
                     [&](const auto& t) { return t->name == name; }) ||
         std::any_of(parked_.begin(), parked_.end(),
                     [&](const auto& t) { return t->name == name; });
}

std::shared_ptr<detail::Wakeup> Pulse::pushLocked(std::shared_ptr<task> t) {
  const Clock::time_point due = t->due();
  tasks_.push_back(std::move(t));
  std::push_heap(tasks_.begin(), tasks_.end(), dueLater);
  // A task due no sooner than the loop's planned wake-up is found then; not
  // waking the loop for it saves a wake-up per run of a steady tick.
  if (wake_ && due < wake_->planned) return wake_;
  return nullptr;
}

void Pulse::loop(const Context& ctx, const std::shared_ptr<detail::Wakeup>& wake) {
  auto reg = ctx.OnDone([wake] { wake->Close(); });
  for (;;) {
    struct started {
      std::shared_ptr<task> t;
      Context ctx;
      CancelFunc cancel;
    };
    std::vector<started> starts;
    Clock::time_point next;
    {
      std::lock_guard l(tasksMU_);
      if (wake->halted || ctx.Done()) return;
      const Clock::time_point now = Clock::now();
      while (!tasks_.empty() && tasks_.front()->due() <= now) {
        std::pop_heap(tasks_.begin(), tasks_.end(), dueLater);
        std::shared_ptr<task> t = std::move(tasks_.back());
        tasks_.pop_back();
        // The run is recorded as it leaves the heap, so a task is always in
        // exactly one of the two and Stop or CancelTask always finds it.
        auto [runCtx, cancel] = WithCancel(ctx);
        runningTasks_.push_back(runningEntry{t, cancel, now, false});
        starts.push_back(started{std::move(t), std::move(runCtx), std::move(cancel)});
      }
      next = tasks_.empty() ? now + kIdleWait : tasks_.front()->due();
      wake->planned = next;
    }
    // Each run is a task of its own under its run context, so the task hooks
    // apply on top of it and the function sees both.
    for (auto& s : starts) {
      Error err =
          StartTask(s.ctx, [self = shared_from_this(), t = s.t, cancel = s.cancel, loopCtx = ctx](
                               const Context& c) { self->runTask(t, loopCtx, c, cancel); });
      if (!err) continue;
      // Short of threads, the run is skipped and tried again an interval later.
      log::WithField("Task", s.t->name).WithError(err).Warning("could not start scheduled task");
      s.cancel();
      s.t->lastRun = Clock::now();
      endRun(s.t, true, false);
    }
    if (!wake->WaitUntil(next)) return;
  }
}

void Pulse::runTask(const std::shared_ptr<task>& t, const Context& loopCtx, Context runCtx,
                    CancelFunc cancel) {
  for (;;) {
    bool again;
    if (t->maxRuntime) {
      // The limit counts from the start of the run, not from its dispatch.
      auto [limited, stop] = WithTimeout(runCtx, *t->maxRuntime);
      again = runOnce(*t, limited);
      stop();
    } else {
      again = runOnce(*t, runCtx);
    }
    cancel();
    if (!endRun(t, again, true) || !t->parkWait->WaitUntil(t->due())) return;
    auto next = resumeRun(t, loopCtx);
    if (!next) return;
    runCtx = std::move(next->first);
    cancel = std::move(next->second);
  }
}

bool Pulse::endRun(const std::shared_ptr<task>& t, bool again, bool mayPark) {
  std::shared_ptr<detail::Wakeup> wake;
  bool parked = false;
  {
    std::lock_guard l(tasksMU_);
    auto it = std::find_if(runningTasks_.begin(), runningTasks_.end(),
                           [&](const runningEntry& e) { return e.t == t; });
    if (it == runningTasks_.end()) return false;
    // A task scheduled anew under this name while this one ran takes its place.
    if (again && !it->stopped && !waitingLocked(t->name)) {
      if (mayPark && t->frequency <= kParkHorizon && wake_ && !wake_->halted) {
        // One wait per task, made at its first parking and closed only when
        // the task is cancelled or stopped, which ends it.
        if (!t->parkWait) t->parkWait = std::make_shared<detail::Wakeup>();
        parked_.push_back(t);
        parked = true;
      } else {
        wake = pushLocked(t);
      }
    }
    runningTasks_.erase(it);
  }
  // Signalled after the lock is released, so the loop does not wake only to
  // wait for it.
  if (wake) wake->Signal();
  return parked;
}

std::optional<std::pair<Context, CancelFunc>> Pulse::resumeRun(const std::shared_ptr<task>& t,
                                                               const Context& loopCtx) {
  std::pair<Context, CancelFunc> run;
  {
    std::lock_guard l(tasksMU_);
    auto it = std::find(parked_.begin(), parked_.end(), t);
    // Gone: CancelTask or Stop took it and closed the wait just now.
    if (it == parked_.end()) return std::nullopt;
    parked_.erase(it);
    if (!wake_ || wake_->halted) return std::nullopt;
    auto [runCtx, cancel] = WithCancel(loopCtx);
    runningTasks_.push_back(runningEntry{t, cancel, Clock::now(), false});
    run = {std::move(runCtx), std::move(cancel)};
  }
  // Each run starts as a task would: with the task hooks on its context.
  run.first = ApplyTaskHooks(run.first);
  return run;
}

}  // namespace vexo::scheduler
