// The task pool's thread accounting, in a process of its own so that the
// threads counted are only this test's.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/task.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_starts{0};
std::atomic<bool> g_refuse{false};

// Counts thread starts and refuses them on demand, as a thread limit would.
Error CountingStarter(std::function<void()> body) {
  if (g_refuse) return Error::WithCause("could not start task: refused by the test", ErrTaskNotStarted());
  ++g_starts;
  return detail::StartDetachedThread(std::move(body));
}

class TaskPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_refuse = false;
    previous_ = detail::SetThreadStarter(&CountingStarter);
  }
  void TearDown() override {
    g_refuse = false;
    detail::SetThreadStarter(previous_);
  }
  detail::ThreadStarter previous_ = nullptr;
};

TEST_F(TaskPoolTest, SequentialShortTasksReuseTheSameFewThreads) {
  Channel<int> done(1);
  const int before = g_starts;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(StartTask(Background(), [&done, i](const Context&) { (void)done.Send(Background(), i); }));
    ASSERT_EQ(*done.Receive(Background()), i);
  }
  EXPECT_LE(g_starts - before, 4);
}

TEST_F(TaskPoolTest, BurstsOfTasksReuseThreadsOnceTheyAreIdle) {
  // Each round runs 8 tasks at once; later rounds find the threads of the
  // first one idle.
  constexpr int kWidth = 8;
  const int before = g_starts;
  for (int round = 0; round < 200; ++round) {
    Channel<int> done(kWidth);
    for (int i = 0; i < kWidth; ++i) {
      ASSERT_FALSE(StartTask(Background(), [&done](const Context&) { (void)done.Send(Background(), 1); }));
    }
    for (int i = 0; i < kWidth; ++i) ASSERT_TRUE(done.Receive(Background()).ok());
  }
  EXPECT_LE(g_starts - before, 3 * kWidth);
}

TEST_F(TaskPoolTest, WhatATaskHoldsIsReleasedWhenItEnds) {
  // More tasks at once than there are idle threads, so some run as the first
  // task of a new thread, which then stays on idle.
  constexpr int kWidth = 16;
  auto token = std::make_shared<int>(0);
  auto [release, open] = WithCancel(Background());
  Channel<int> done(kWidth);
  for (int i = 0; i < kWidth; ++i) {
    ASSERT_FALSE(StartTask(Background(), [token, &done, release = release](const Context&) {
      release.Wait();
      (void)done.Send(Background(), 1);
    }));
  }
  open();
  for (int i = 0; i < kWidth; ++i) ASSERT_TRUE(done.Receive(Background()).ok());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (token.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(TaskPoolTest, AThreadThatCannotStartLeavesNoTaskBehind) {
  // Occupy every thread the pool has (at least two), so that the next task
  // needs a new one, which cannot start.
  Channel<bool> release(0);
  auto blocker = [&release](const Context&) { (void)release.Receive(Background()); };
  int occupied = 0;
  for (; occupied < 2; ++occupied) ASSERT_FALSE(StartTask(Background(), blocker));
  g_refuse = true;
  Error err;
  for (; occupied < 10000; ++occupied) {
    if ((err = StartTask(Background(), blocker))) break;
  }
  ASSERT_TRUE(err) << "the pool kept finding idle threads";
  EXPECT_TRUE(Is(err, ErrTaskNotStarted()));

  // A refused task is dropped, not queued: what it holds is let go at once.
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  err = StartTask(Background(), [held, &ran](const Context&) { ran = true; });
  EXPECT_TRUE(Is(err, ErrTaskNotStarted())) << err.Message();
  EXPECT_EQ(held.use_count(), 1);

  // Freed threads take new tasks although no thread can start.
  for (int i = 0; i < occupied; ++i) ASSERT_TRUE(release.Send(Background(), true).ok());
  Channel<int> done(1);
  Error reuse;
  for (int tries = 0; tries < 200; ++tries) {
    reuse = StartTask(Background(), [&done](const Context&) { (void)done.Send(Background(), 1); });
    if (!reuse) break;
    std::this_thread::sleep_for(5ms);  // the freed threads are on their way back
  }
  ASSERT_FALSE(reuse) << reuse.Message();
  EXPECT_TRUE(done.Receive(Background()).ok());
  EXPECT_FALSE(ran);
}

TEST_F(TaskPoolTest, ConcurrentStartersAllRun) {
  constexpr int kStarters = 4, kEach = 500;
  std::atomic<int> ran{0};
  Channel<int> done(kStarters * kEach);
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(StartTask(Background(), [&](const Context&) {
          ++ran;
          (void)done.Send(Background(), 1);
        }));
      }
    });
  }
  for (auto& t : starters) t.join();
  for (int i = 0; i < kStarters * kEach; ++i) ASSERT_TRUE(done.Receive(Background()).ok());
  EXPECT_EQ(ran, kStarters * kEach);
}

}  // namespace
}  // namespace vexo
