#include "parallel/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace vexo::parallel {
namespace {

using namespace std::chrono_literals;

// Counts the tasks started through StartTask: every task's context carries a
// token that lives exactly as long as the task does.
class TaskCounter {
 public:
  static TaskCounter& Get() {
    static TaskCounter* c = [] {
      auto* counter = new TaskCounter();
      AddTaskHook([counter](const Context& ctx) {
        return WithValue(ctx, &kKey, std::make_shared<Token>(counter));
      });
      return counter;
    }();
    return *c;
  }

  int Started() {
    std::lock_guard l(mu_);
    return started_;
  }

  // Waits until `n` tasks beyond `base` have started and every task has ended.
  bool WaitAllEnded(int base, int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return started_ >= base + n && live_ == 0; });
  }

 private:
  struct Token {
    explicit Token(TaskCounter* c) : counter(c) {
      std::lock_guard l(c->mu_);
      ++c->started_;
      ++c->live_;
    }
    ~Token() {
      std::lock_guard l(counter->mu_);
      --counter->live_;
      counter->cv_.notify_all();
    }
    TaskCounter* counter;
  };

  static inline const int kKey = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int live_ = 0;
};

// A run starts the workers and the feeder.
int TasksOfRun(int workers) { return std::max(workers, 1) + 1; }

// An endless input 0, 1, 2, … that counts how often it was pulled.
struct CountingInput {
  std::shared_ptr<std::atomic<int>> pulls = std::make_shared<std::atomic<int>>(0);
  std::function<std::optional<int>()> Fn() const {
    return [p = pulls]() -> std::optional<int> { return (*p)++; };
  }
};

std::function<std::optional<int>()> Range(int n) {
  auto next = std::make_shared<int>(0);
  return [next, n]() -> std::optional<int> {
    if (*next >= n) return std::nullopt;
    return (*next)++;
  };
}

// Tracks how many calls run at once.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  void Enter() {
    int n = ++now;
    int m = max.load();
    while (n > m && !max.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { --now; }
};

// Blocks until `n` callers have arrived (or a generous timeout passes).
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  bool Arrive() {
    std::unique_lock l(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(l, 10s, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int n_;
};

TEST(RunParallel, ResultsComeInInputOrderWhateverOrderWorkersFinish) {
  auto& tasks = TaskCounter::Get();
  int base = tasks.Started();
  constexpr int kItems = 40;
  Concurrency conc;
  Rendezvous firstFour(4);  // proves four transforms run side by side
  std::atomic<int> rendezvousMissed{0};
  {
    auto out = RunParallel<int, std::string>(Background(), Range(kItems), 4, [&](int i) {
      conc.Enter();
      if (i < 4 && !firstFour.Arrive()) rendezvousMissed++;
      // Later items of each group finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds((kItems - i) % 7));
      conc.Leave();
      return std::to_string(i * 3);
    });
    for (int i = 0; i < kItems; ++i) {
      auto r = out.Next();
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_EQ(*r, std::to_string(i * 3));
    }
    EXPECT_FALSE(out.Next().has_value());
    EXPECT_FALSE(out.Next().has_value());  // stays ended
  }
  EXPECT_EQ(rendezvousMissed, 0);
  EXPECT_LE(conc.max, 4);
  EXPECT_TRUE(tasks.WaitAllEnded(base, TasksOfRun(4)));
}

TEST(RunParallel, EmptyInputGivesEmptyOutput) {
  auto& tasks = TaskCounter::Get();
  int base = tasks.Started();
  std::atomic<int> calls{0};
  auto out = RunParallel<int, int>(Background(), Range(0), 3, [&](int i) {
    calls++;
    return i;
  });
  EXPECT_FALSE(out.Next().has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(tasks.WaitAllEnded(base, TasksOfRun(3)));
}

TEST(RunParallel, StoppingAfterFirstResultStopsPulling) {
  auto& tasks = TaskCounter::Get();
  int base = tasks.Started();
  CountingInput input;
  auto out = RunParallel<int, int>(Background(), input.Fn(), 2, [](int i) { return i * 2; });
  auto first = out.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 0);
  out.Stop();
  // Stop returns once the feeder has let go, so the count is final: the one
  // consumed, four queued behind it, one in the feeder's hands.
  int pulls = *input.pulls;
  EXPECT_LE(pulls, 6);
  EXPECT_FALSE(out.Next().has_value());
  EXPECT_TRUE(tasks.WaitAllEnded(base, TasksOfRun(2)));
  EXPECT_EQ(*input.pulls, pulls);
}

TEST(RunParallel, ZeroWorkersMeansOneTransformAtATime) {
  auto& tasks = TaskCounter::Get();
  int base = tasks.Started();
  Concurrency conc;
  std::vector<int> seen;
  auto out = RunParallel<int, int>(Background(), Range(20), 0, [&](int i) {
    conc.Enter();
    std::this_thread::sleep_for(1ms);
    conc.Leave();
    return i;
  });
  while (auto r = out.Next()) seen.push_back(*r);
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(conc.max, 1);
  EXPECT_TRUE(tasks.WaitAllEnded(base, TasksOfRun(0)));
}

TEST(RunParallel, IdleConsumerHoldsBackTheInput) {
  auto& tasks = TaskCounter::Get();
  int base = tasks.Started();
  CountingInput input;
  {
    auto out = RunParallel<int, int>(Background(), input.Fn(), 2, [](int i) { return i; });
    // Four slots fill the results queue; the fifth item waits in the feeder.
    for (int i = 0; i < 1000 && *input.pulls < 5; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*input.pulls, 5);
  }  // dropping the output stops the run
  EXPECT_TRUE(tasks.WaitAllEnded(base, TasksOfRun(2)));
  EXPECT_EQ(*input.pulls, 5);
}

TEST(RunParallel, EndedContextEndsOutputAfterJobsAlreadyTaken) {
  auto& tasks = TaskCounter::Get();
  int base = tasks.Started();
  auto [ctx, cancel] = WithCancel(Background());
  CountingInput input;
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool released = false;
  // From item 3 on, each transform holds its worker until released.
  auto out = RunParallel<int, int>(ctx, input.Fn(), 2, [&](int i) {
    if (i >= 3) {
      std::unique_lock l(mu);
      ++blocked;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    return i;
  });
  for (int i = 0; i < 3; ++i) {
    auto r = out.Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i);
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return blocked == 2; }));
  }
  // Both workers hold a job (3 and 4); item 5 waits for a worker. The cancel
  // has reached every derived context when it returns, so the workers see it
  // once released.
  cancel();
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  std::vector<int> rest;
  while (auto r = out.Next()) rest.push_back(*r);
  EXPECT_EQ(rest, (std::vector<int>{3, 4}));
  EXPECT_TRUE(tasks.WaitAllEnded(base, TasksOfRun(2)));
  std::lock_guard l(mu);
  EXPECT_EQ(blocked, 2);  // item 5 was never transformed
}

TEST(RunParallel, ContextEndedBeforeTheCallGivesEmptyOutput) {
  auto& tasks = TaskCounter::Get();
  int base = tasks.Started();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  CountingInput input;
  auto out = RunParallel<int, int>(ctx, input.Fn(), 2, [](int i) { return i; });
  EXPECT_FALSE(out.Next().has_value());
  EXPECT_EQ(*input.pulls, 0);
  EXPECT_TRUE(tasks.WaitAllEnded(base, TasksOfRun(2)));
}

Error RefuseThreads(std::function<void()>) {
  return Error::WithCause("could not start task: refused by the test", ErrTaskNotStarted());
}

TEST(RunParallel, NoTaskToRunOnGivesAnEmptyOutputAndTheReason) {
  // Occupy every pool thread, then refuse new ones: the run cannot start.
  Channel<bool> release(0);
  auto blocker = [&release](const Context&) { (void)release.Receive(Background()); };
  const auto previous = vexo::detail::SetThreadStarter(&RefuseThreads);
  int occupied = 0;
  while (!StartTask(Background(), blocker)) ++occupied;
  CountingInput input;
  auto out = RunParallel<int, int>(Background(), input.Fn(), 2, [](int i) { return i; });
  EXPECT_FALSE(out.Next().has_value());
  EXPECT_TRUE(Is(out.StartFailure(), ErrTaskNotStarted())) << out.StartFailure().Message();
  EXPECT_EQ(*input.pulls, 0);
  vexo::detail::SetThreadStarter(previous);
  for (int i = 0; i < occupied; ++i) ASSERT_TRUE(release.Send(Background(), true).ok());

  // With threads again, the same call works.
  auto again = RunParallel<int, int>(Background(), input.Fn(), 2, [](int i) { return i; });
  EXPECT_FALSE(again.StartFailure());
  EXPECT_EQ(again.Next(), 0);
}

}  // namespace
}  // namespace vexo::parallel
