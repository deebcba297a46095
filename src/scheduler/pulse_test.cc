#include "scheduler/pulse.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task.h"
#include "log/capture_writer.h"
#include "log/log.h"

namespace vexo::scheduler {
namespace {

using namespace std::chrono_literals;
using log::CaptureWriter;

// The times a function began its runs.
class Runs {
 public:
  void Add() {
    std::lock_guard l(mu_);
    starts_.push_back(Clock::now());
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return starts_.size();
  }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard l(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
};

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pulse_->Run(Background(), nullptr)); }
  void TearDown() override {
    if (pulse_->State() == kernel::State::kRunning) pulse_->Stop(Background());
  }

  std::shared_ptr<Pulse> pulse_ = Pulse::New();
};

TEST(PulseLifecycle, SchedulingNeedsARunningScheduler) {
  auto p = Pulse::New();
  EXPECT_EQ(p->State(), kernel::State::kInitialised);
  EXPECT_EQ(p->ScheduleTask(
                 "t", [](const Context&) {}, 10ms)
                .Message(),
            "cannot schedule task on service with state initialised");
  p->CancelTask("t");  // ignored

  ASSERT_FALSE(p->Run(Background(), nullptr));
  EXPECT_EQ(p->State(), kernel::State::kRunning);
  EXPECT_EQ(p->Run(Background(), nullptr), kernel::ErrAlreadyStarted());
  EXPECT_EQ(p->ScheduleErrorTask("t", nullptr, 10ms).Message(), "task 't' has no function");
  EXPECT_EQ(p->ScheduleTask("t", nullptr, 10ms).Message(), "task 't' has no function");

  p->Stop(Background());
  EXPECT_EQ(p->State(), kernel::State::kStopped);
  EXPECT_EQ(p->ScheduleTask(
                 "t", [](const Context&) {}, 10ms)
                .Message(),
            "cannot schedule task on service with state stopped");
}

TEST(PulseLifecycle, IsTheKernelServiceUnderPulse) {
  EXPECT_EQ(ServiceKeyPulse.Name(), "Pulse");
  auto k = kernel::Kernel::New(Background());
  auto p = Pulse::New();
  ASSERT_FALSE(kernel::AddAndStartService(k.get(), ServiceKeyPulse, p));
  auto found = kernel::GetService(k.get(), ServiceKeyPulse);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->get(), p.get());
  EXPECT_EQ(p->State(), kernel::State::kRunning);
  k->StopAll(Background());
  EXPECT_EQ(p->State(), kernel::State::kStopped);
}

// The loop keeps the values of the context it was started with, and each run
// gets those and the task hooks' values, but not the cancellation.
TEST(PulseLifecycle, LoopOutlivesTheRunContextAndKeepsItsValues) {
  static const int kKey = 0, kHookKey = 0;
  AddTaskHook([](const Context& c) { return WithValue(c, &kHookKey, 1); });
  auto [ctx, cancel] = WithCancel(WithValue(Background(), &kKey, std::string("v")));
  auto p = Pulse::New();
  ASSERT_FALSE(p->Run(ctx, nullptr));
  cancel();

  auto seen = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(p->ScheduleTask(
      "t",
      [seen](const Context& c) {
        const std::any* v = c.Value(&kKey);
        const bool hooked = c.Value(&kHookKey) != nullptr;
        if (!c.Done() && hooked && v && std::any_cast<std::string>(*v) == "v") {
          (*seen)++;
        }
      },
      10ms));
  EXPECT_TRUE(Eventually([&] { return *seen >= 2; }));
  p->Stop(Background());
}

TEST_F(PulseTest, FirstRunComesOneIntervalAfterScheduling) {
  auto runs = std::make_shared<Runs>();
  const auto scheduled = Clock::now();
  ASSERT_FALSE(pulse_->ScheduleTask(
      "t", [runs](const Context&) { runs->Add(); }, 300ms));
  ASSERT_TRUE(Eventually([&] { return runs->Count() >= 1; }));
  EXPECT_GE(runs->Starts()[0] - scheduled, 300ms);
}

// The interval counts from the end of a run: a 150 ms run every 100 ms starts
// about every 250 ms, and runs never overlap.
TEST_F(PulseTest, SlowRunPushesTheNextRunBack) {
  struct State {
    Runs runs;
    std::atomic<int> inFlight{0}, overlaps{0};
  };
  auto s = std::make_shared<State>();
  ASSERT_FALSE(pulse_->ScheduleTask(
      "slow",
      [s](const Context&) {
        if (s->inFlight.fetch_add(1) != 0) s->overlaps++;
        s->runs.Add();
        std::this_thread::sleep_for(150ms);
        s->inFlight--;
      },
      100ms));
  ASSERT_TRUE(Eventually([&] { return s->runs.Count() >= 3; }));
  auto starts = s->runs.Starts();
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 250ms) << i;
  EXPECT_EQ(s->overlaps, 0);
}

TEST_F(PulseTest, DuplicateWaitingNameIsRefusedAndTheSchedulerGoesOn) {
  auto a = std::make_shared<Runs>(), b = std::make_shared<Runs>();
  ASSERT_FALSE(pulse_->ScheduleTask(
      "a", [a](const Context&) { a->Add(); }, 1h));
  EXPECT_EQ(pulse_
                ->ScheduleTask(
                    "a", [a](const Context&) { a->Add(); }, 10ms)
                .Message(),
            "task of name 'a' already scheduled");
  ASSERT_FALSE(pulse_->ScheduleTask(
      "b", [b](const Context&) { b->Add(); }, 10ms));
  EXPECT_TRUE(Eventually([&] { return b->Count() >= 3; }));
  pulse_->CancelTask("a");
  // The name is free again once the waiting task is gone.
  ASSERT_FALSE(pulse_->ScheduleTask(
      "a", [a](const Context&) { a->Add(); }, 10ms));
  EXPECT_TRUE(Eventually([&] { return a->Count() >= 1; }));
}

// A task due again within a second waits for its next run in the task of
// its last run, off the heap: it still holds its name, and CancelTask and
// Stop still end it at once.
TEST_F(PulseTest, SteadyTaskBetweenRunsHoldsItsNameAndEndsOnCancelAndStop) {
  auto runs = std::make_shared<Runs>();
  auto count = [runs](const Context&) { runs->Add(); };
  ASSERT_FALSE(pulse_->ScheduleTask("tick", count, 300ms));
  ASSERT_TRUE(Eventually([&] { return runs->Count() >= 2; }));
  EXPECT_EQ(pulse_->ScheduleTask("tick", count, 10ms).Message(),
            "task of name 'tick' already scheduled");
  pulse_->CancelTask("tick");
  size_t seen = runs->Count();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(runs->Count(), seen);

  ASSERT_FALSE(pulse_->ScheduleTask("tick", count, 300ms));
  ASSERT_TRUE(Eventually([&] { return runs->Count() >= seen + 2; }));
  pulse_->Stop(Background());
  seen = runs->Count();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(runs->Count(), seen);
}

TEST_F(PulseTest, CancelDuringARunEndsItsContextAndItDoesNotRunAgain) {
  struct State {
    std::atomic<int> runs{0};
    std::atomic<bool> ended{false};
  };
  auto s = std::make_shared<State>();
  ASSERT_FALSE(pulse_->ScheduleTask(
      "t",
      [s](const Context& c) {
        s->runs++;
        c.Wait();
        s->ended = true;
      },
      10ms));
  ASSERT_TRUE(Eventually([&] { return s->runs == 1; }));
  pulse_->CancelTask("t");
  EXPECT_TRUE(Eventually([&] { return s->ended.load(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->runs, 1);
}

TEST_F(PulseTest, ErroringTaskWithoutOptionsRunsOnAndIsNotLogged) {
  auto out = std::make_shared<CaptureWriter>();
  log::SetOutput(out);
  auto runs = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(pulse_->ScheduleErrorTask(
      "e",
      [runs](const Context&) {
        (*runs)++;
        return Error::New("always");
      },
      10ms));
  EXPECT_TRUE(Eventually([&] { return *runs >= 5; }));
  log::StandardLogger().Reset();
  EXPECT_TRUE(out->Lines().empty());
}

// An idle loop sleeps for an hour; a new task, or one due sooner than every
// waiting task, must wake it at once.
TEST_F(PulseTest, NewTaskWakesAnIdleLoop) {
  std::this_thread::sleep_for(30ms);  // the loop is asleep on an empty heap
  auto slow = std::make_shared<Runs>(), fast = std::make_shared<Runs>();
  ASSERT_FALSE(pulse_->ScheduleTask(
      "slow", [slow](const Context&) { slow->Add(); }, 1h));
  std::this_thread::sleep_for(30ms);  // now asleep until the hour is up
  const auto scheduled = Clock::now();
  ASSERT_FALSE(pulse_->ScheduleTask(
      "fast", [fast](const Context&) { fast->Add(); }, 20ms));
  ASSERT_TRUE(Eventually([&] { return fast->Count() >= 3; }));
  EXPECT_LT(fast->Starts()[0] - scheduled, 2s);
  EXPECT_EQ(slow->Count(), 0u);
}

TEST_F(PulseTest, StopCancelsRunningFunctionsWithoutWaitingAndRunsNothingMore) {
  auto out = std::make_shared<CaptureWriter>();
  log::SetOutput(out);
  struct State {
    std::atomic<bool> started{false}, ended{false};
    std::atomic<int> others{0};
  };
  auto s = std::make_shared<State>();
  ASSERT_FALSE(pulse_->ScheduleTask(
      "busy",
      [s](const Context& c) {
        s->started = true;
        c.Wait();
        std::this_thread::sleep_for(50ms);  // Stop must not wait for this
        s->ended = true;
      },
      10ms));
  ASSERT_FALSE(pulse_->ScheduleTask(
      "other", [s](const Context&) { s->others++; }, 200ms));
  ASSERT_TRUE(Eventually([&] { return s->started.load(); }));
  pulse_->Stop(Background());
  EXPECT_FALSE(s->ended);
  log::StandardLogger().Reset();
  EXPECT_TRUE(Eventually([&] { return s->ended.load(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->others, 0);

  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stopping running task"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Task=busy"), std::string::npos) << lines[0];
}

// Stop ends run contexts outside its locks: a function reacting to its
// cancellation may call the scheduler.
TEST_F(PulseTest, RunCancelledByStopMayCallTheScheduler) {
  struct State {
    std::atomic<bool> started{false};
    std::atomic<int> seen{-1};
  };
  auto s = std::make_shared<State>();
  std::weak_ptr<Pulse> weak = pulse_;
  ASSERT_FALSE(pulse_->ScheduleTask(
      "t",
      [s, weak](const Context& c) {
        auto reg = c.OnDone([s, weak] {
          if (auto p = weak.lock()) s->seen = static_cast<int>(p->State());
        });
        s->started = true;
        c.Wait();
      },
      10ms));
  ASSERT_TRUE(Eventually([&] { return s->started.load(); }));
  pulse_->Stop(Background());
  EXPECT_EQ(s->seen, static_cast<int>(kernel::State::kStopped));
}

// A task scheduled under a name whose function is still running is accepted;
// when the old run ends the new task keeps the name, so only one waits.
TEST_F(PulseTest, NameOfARunningTaskMayBeScheduledAgain) {
  struct State {
    std::atomic<bool> release{false};
    std::atomic<int> first{0}, second{0};
  };
  auto s = std::make_shared<State>();
  ASSERT_FALSE(pulse_->ScheduleTask(
      "t",
      [s](const Context&) {
        s->first++;
        while (!s->release) std::this_thread::sleep_for(1ms);
      },
      10ms));
  ASSERT_TRUE(Eventually([&] { return s->first == 1; }));
  ASSERT_FALSE(pulse_->ScheduleTask(
      "t", [s](const Context&) { s->second++; }, 10ms));
  s->release = true;
  ASSERT_TRUE(Eventually([&] { return s->second >= 3; }));
  EXPECT_EQ(s->first, 1);
  EXPECT_EQ(pulse_
                ->ScheduleTask(
                    "t", [](const Context&) {}, 10ms)
                .Message(),
            "task of name 't' already scheduled");
}

struct OptionCase {
  const char* name;
  std::vector<TaskOpt> opts;
  // The function's results, run after run; the last one repeats.
  std::vector<bool> fails;
  int wantRuns;  // the task must stop after exactly this many runs
};

TEST_F(PulseTest, OptionsEndTheTask) {
  const OptionCase cases[] = {
      {"stop on error", {WithStopOnError()}, {false, false, true}, 3},
      {"max errors", {WithMaxErrors(2)}, {true, false, true, false}, 3},
      {"max errors renewed by success",
       {WithMaxErrors(2), WithResetErrorsOnSuccess()},
       {true, false, true, false, true, true},
       6},
      {"max calls", {WithMaxCalls(4)}, {false, true}, 4},
  };
  for (const auto& c : cases) {
    struct State {
      std::atomic<int> runs{0};
      std::mutex mu;
      std::vector<Error> reported;
      std::vector<bool> fails;
      Error failure = Error::New("failure");
    };
    auto s = std::make_shared<State>();
    s->fails = c.fails;
    std::vector<TaskOpt> opts = c.opts;
    opts.push_back(WithErrorFunc([s](const Error& e) {
      std::lock_guard l(s->mu);
      s->reported.push_back(e);
    }));
    ASSERT_FALSE(pulse_->ScheduleErrorTask(
        c.name,
        [s](const Context&) {
          size_t i = std::min<size_t>(s->runs++, s->fails.size() - 1);
          return s->fails[i] ? s->failure : Error();
        },
        5ms, opts));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s->runs, c.wantRuns) << c.name;
    // Ended tasks free their name.
    EXPECT_FALSE(pulse_->ScheduleTask(
        c.name, [](const Context&) {}, 1h))
        << c.name;
    pulse_->CancelTask(c.name);
    std::lock_guard l(s->mu);
    EXPECT_FALSE(s->reported.empty()) << c.name;
    for (const auto& e : s->reported) EXPECT_EQ(e, s->failure) << c.name;
  }
}

TEST_F(PulseTest, DelaysAndRunTimeLimit) {
  struct State {
    Runs runs;
    std::atomic<int> n{0};
    std::atomic<bool> deadline{false};
    std::atomic<Clock::time_point> firstEnd{};
  };
  auto s = std::make_shared<State>();
  // Runs succeed and fail in turn: 20 ms after a success, 250 ms after an
  // error. The first run blocks until its 30 ms limit.
  ASSERT_FALSE(pulse_->ScheduleErrorTask(
      "t",
      [s](const Context& c) {
        s->runs.Add();
        const int n = ++s->n;
        if (n == 1) {
          c.Wait();
          s->deadline = Is(c.Err(), ErrDeadlineExceeded());
          s->firstEnd = Clock::now();
        }
        return n % 2 == 0 ? Error::New("even run") : Error();
      },
      10ms, {WithOnSuccessDelay(20ms), WithOnErrorDelay(250ms), WithMaxRuntime(30ms)}));
  ASSERT_TRUE(Eventually([&] { return s->runs.Count() >= 4; }));
  EXPECT_TRUE(s->deadline);
  auto starts = s->runs.Starts();
  // The delay after a success counts from the run's end, which its limit
  // set. Timed from the first run's own start, which a busy machine may
  // make late, the gap could look shorter than limit and delay together.
  EXPECT_GE(starts[1] - s->firstEnd.load(), 20ms);
  EXPECT_LT(starts[1] - starts[0], 240ms);
  EXPECT_GE(starts[2] - starts[1], 250ms);
}

// Not part of the suite: the CPU cost of the transfer manager's 10 ms tick
// on an otherwise idle scheduler. Run it with
//   pulse_test --gtest_also_run_disabled_tests --gtest_filter='*IdleTickCost*'
TEST(PulseCost, DISABLED_IdleTickCost) {
  auto p = Pulse::New();
  ASSERT_FALSE(p->Run(Background(), nullptr));
  auto runs = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(p->ScheduleTask(
      "TransferManager run items", [runs](const Context&) { (*runs)++; }, 10ms));
  std::this_thread::sleep_for(200ms);  // threads started, pool warm
  auto cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& t) { return t.tv_sec * 1'000'000.0 + t.tv_usec; };
    return us(ru.ru_utime) + us(ru.ru_stime);
  };
  const int before = *runs;
  const double c0 = cpu();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const double c1 = cpu();
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  const int ticks = *runs - before;
  p->Stop(Background());
  std::printf("ticks %d in %.2f s, CPU %.1f ms, %.3f %% of one core, %.1f us per tick\n", ticks,
              wall / 1e6, (c1 - c0) / 1e3, 100.0 * (c1 - c0) / wall, (c1 - c0) / ticks);
}

}  // namespace
}  // namespace vexo::scheduler
