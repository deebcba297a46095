#include "prioritylock/priority_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"

namespace vexo::prioritylock {
namespace {

using namespace std::chrono_literals;
using Snapshot = PriorityLock::Snapshot;

// Callers that each take the lock their way, note their turn and release.
class Callers {
 public:
  explicit Callers(PriorityLock& lock) : lock_(lock) {}
  ~Callers() {
    for (auto& t : threads_) t.join();
  }

  void Normal(std::string name) {
    threads_.emplace_back([this, name] {
      lock_.Lock();
      Note(name);
      lock_.Unlock();
    });
  }
  void High(std::string name) {
    threads_.emplace_back([this, name] {
      lock_.HighPriorityLock();
      Note(name);
      lock_.HighPriorityUnlock();
    });
  }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<std::string> Order() {
    std::lock_guard l(mu_);
    return order_;
  }

 private:
  void Note(const std::string& name) {
    std::lock_guard l(mu_);
    order_.push_back(name);
  }

  PriorityLock& lock_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

TEST(PriorityLock, HighPriorityHolderKeepsNormalCallersOutUntilItUnlocks) {
  PriorityLock lock;
  lock.HighPriorityLock();
  Callers c(lock);
  c.Normal("normal");
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().normalWaiting == 1; }));
  std::this_thread::sleep_for(100ms);  // a slow holder
  EXPECT_TRUE(c.Order().empty());
  lock.HighPriorityUnlock();
  c.Join();
  EXPECT_EQ(c.Order(), std::vector<std::string>{"normal"});
}

// A high-priority caller that arrives while a normal holder holds the lock
// waits for that holder, then goes ahead of normal callers that came earlier.
TEST(PriorityLock, HighPriorityCallerOvertakesWaitingNormalCallers) {
  PriorityLock lock;
  lock.Lock();
  Callers c(lock);
  c.Normal("normal 1");
  c.Normal("normal 2");
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().normalWaiting == 2; }));
  c.High("high");
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().highWaiting == 1; }));
  EXPECT_TRUE(c.Order().empty());
  lock.Unlock();
  c.Join();
  auto order = c.Order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "high");
}

// Normal callers pass the first gate one at a time: the one past it waits for
// the high-priority count to fall to 0 and then goes before those behind it.
TEST(PriorityLock, CountBackAtZeroReleasesTheAdmittedNormalCallerFirst) {
  PriorityLock lock;
  lock.HighPriorityLock();
  Callers c(lock);
  c.Normal("admitted");
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().normalAdmitted; }));
  c.Normal("behind");
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().normalWaiting == 2; }));
  c.High("second high");
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().highPriority == 2; }));

  lock.HighPriorityUnlock();
  c.Join();
  EXPECT_EQ(c.Order(), (std::vector<std::string>{"second high", "admitted", "behind"}));
  Snapshot s = lock.Inspect();
  EXPECT_FALSE(s.held);
  EXPECT_FALSE(s.normalAdmitted);
  EXPECT_EQ(s.highPriority, 0);
}

TEST(PriorityLock, AnotherThreadMayRelease) {
  PriorityLock lock;
  lock.Lock();
  std::thread([&] { lock.Unlock(); }).join();
  lock.HighPriorityLock();
  std::thread([&] { lock.HighPriorityUnlock(); }).join();
  lock.Lock();
  lock.Unlock();
  EXPECT_FALSE(lock.Inspect().held);
}

// Many callers of both ways: never two holders at once (the plain counter
// also lets the thread sanitizer check that each holder sees the last one's
// writes), and every call returns.
TEST(PriorityLock, MixedCallersExcludeEachOther) {
  PriorityLock lock;
  int inside = 0;
  long total = 0;
  std::atomic<int> overlaps{0};
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    const bool high = i % 3 == 0;
    threads.emplace_back([&, high] {
      for (int r = 0; r < kRounds; ++r) {
        high ? lock.HighPriorityLock() : lock.Lock();
        if (++inside != 1) overlaps++;
        total++;
        --inside;
        high ? lock.HighPriorityUnlock() : lock.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total, long{kThreads} * kRounds);
  Snapshot s = lock.Inspect();
  EXPECT_FALSE(s.held);
  EXPECT_EQ(s.highPriority, 0);
  EXPECT_EQ(s.normalWaiting + s.highWaiting, 0);
}

TEST(PriorityLockDeathTest, ReleaseByTheWrongWayEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PriorityLock lock;
        lock.HighPriorityLock();
        lock.Unlock();
      },
      ::testing::ExitedWithCode(2), "Unlock of a lock not taken by Lock");
  EXPECT_EXIT(
      {
        PriorityLock lock;
        lock.HighPriorityUnlock();
      },
      ::testing::ExitedWithCode(2), "HighPriorityUnlock of a lock not taken");
}

}  // namespace
}  // namespace vexo::prioritylock
