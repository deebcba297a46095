/*
 * Checks how the limiter derives its maximum, that concurrent takers cannot exceed it, that a
 * WorkerSlot returns its slot once through release, move and destruction, and how Stop waits. An
 * Engine supplies the running limiter and its servers. The maximum is computed by a periodic task,
 * so tests wait for the expected value before they take slots.
 */
#include "transfer/resource_limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "transfer/scheduling_test_support.h"

namespace vexo::transfer {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::Eventually;

TEST(ResourceLimiter, WorkersPerServerBelowTwoCountAsOne) {
  auto l = resourceLimiter::New();
  // The stored value starts at 0 and only the setter raises it to 1; setMaximumWorkers therefore
  // treats 0 as 1 itself.
  EXPECT_EQ(l->WorkersPerServer(), 0);  // unset
  const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {-5, 1}, {1, 1},
                                               {2, 2}, {4, 4},  {INT32_MAX, INT32_MAX}};
  for (auto [n, want] : cases) {
    l->SetWorkersPerServer(n);
    EXPECT_EQ(l->WorkersPerServer(), want) << n;
  }
}

TEST(ResourceLimiter, MaximumIsServersTimesWorkersCappedByCores) {
  struct Case {
    int servers;
    int32_t perServer;
    int32_t cores;
    int32_t want;
  };
  // In the third row 0 workers count as 1, so 4 servers give 4, which the 2 cores cut to 2.
  const Case cases[] = {
      {2, 3, 8, 6},           // two servers, three each
      {4, 5, 2, 2},           // capped by the cores
      {4, 0, 2, 2},           // whatever the workers per server
      {3, 0, 8, 3},           // unset counts as one
      {3, -5, 8, 3},          // so does anything below two
      {1, INT32_MAX, 16, 16}  // no overflow on the way
  };
  for (const auto& c : cases) {
    Engine e({.servers = c.servers,
              .workersPerServer = c.perServer,
              .cores = c.cores,
              .withManager = false});
    EXPECT_TRUE(e.WaitForMaximum(c.want)) << c.servers << "x" << c.perServer << " on " << c.cores
                                          << " cores: " << e.limiter->MaxWorkers();
  }
}

TEST(ResourceLimiter, NoSlotUntilTheFirstComputationAndWhileNoServerIsKnown) {
  // The maximum is 0 before the first computation and stays 0 after it, because zero servers times
  // one worker is 0.
  Engine e({.servers = 0, .cores = 8, .limiterPeriod = 300ms, .withManager = false});
  EXPECT_EQ(e.limiter->MaxWorkers(), 0);
  EXPECT_FALSE(e.limiter->AvailableWorker(Background()));
  EXPECT_FALSE(WorkerSlot::TryTake(Background(), e.limiter));

  // A server arrives: the limit follows at the next computation.
  e.servers->SetURLs(Background(), {testing::Server(1), testing::Server(2)});
  // Two servers at the default of one worker each give 2.
  ASSERT_TRUE(e.WaitForMaximum(2));
  EXPECT_TRUE(e.limiter->AvailableWorker(Background()));
  // So does a change of workers per server.
  e.limiter->SetWorkersPerServer(3);
  // Two servers with three workers each give 6, still under the 8 cores.
  EXPECT_TRUE(e.WaitForMaximum(6));
}

TEST(ResourceLimiter, SlotsNeverExceedTheMaximumUnderContention) {
  Engine e({.servers = 1, .workersPerServer = 3, .withManager = false});
  ASSERT_TRUE(e.WaitForMaximum(3));
  // Each thread fills its own vector, so no lock is needed. Keeping the slots there also means
  // none comes back during the race, so the total held afterwards shows exactly how many were
  // granted.
  std::vector<WorkerSlot> taken[8];
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&mine, &e] {
      // Eight threads make 1600 attempts for 3 slots.
      for (int i = 0; i < 200; ++i) {
        if (auto s = WorkerSlot::TryTake(Background(), e.limiter)) mine.push_back(std::move(s));
      }
    });
  }
  for (auto& t : threads) t.join();
  size_t held = 0;
  for (const auto& mine : taken) held += mine.size();
  EXPECT_EQ(held, 3u);
  EXPECT_EQ(e.limiter->CurrentWorkers(), 3);
  EXPECT_FALSE(e.limiter->AvailableWorker(Background()));
  // Destroying the slots returns them, one StopWorker each, which takes the count from 3 to 0.
  for (auto& mine : taken) mine.clear();
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
}

TEST(WorkerSlot, ReturnsItsSlotExactlyOnce) {
  Engine e({.servers = 1, .workersPerServer = 2, .withManager = false});
  ASSERT_TRUE(e.WaitForMaximum(2));
  {
    auto a = WorkerSlot::TryTake(Background(), e.limiter);
    ASSERT_TRUE(a.Held());
    a.Release(Background());
    // The first Release emptied the slot, so this one must not drive the count to -1.
    a.Release(Background());
    EXPECT_FALSE(a.Held());
    EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
  }  // nothing left to return
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
  {
    auto a = WorkerSlot::TryTake(Background(), e.limiter);
    auto b = WorkerSlot::TryTake(Background(), e.limiter);
    // Both slots are taken; the refused temporary holds nothing, so its destruction leaves the
    // count at 2.
    EXPECT_FALSE(WorkerSlot::TryTake(Background(), e.limiter));
    EXPECT_EQ(e.limiter->CurrentWorkers(), 2);
    a = std::move(b);  // a's own slot goes back, b's moves over
    EXPECT_EQ(e.limiter->CurrentWorkers(), 1);
    // A move hands the slot over without touching the count. At the end of the scope only c has
    // one to return, since a and b are both empty.
    WorkerSlot c(std::move(a));
    EXPECT_FALSE(a.Held());
    EXPECT_TRUE(c.Held());
    EXPECT_EQ(e.limiter->CurrentWorkers(), 1);
  }
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
  EXPECT_FALSE(WorkerSlot::TryTake(Background(), nullptr));
}

TEST(ResourceLimiter, StopWaitsForSlotsTakenBeforeTheKernelStopped) {
  Engine e({.servers = 1, .withManager = false});
  ASSERT_TRUE(e.WaitForMaximum(1));
  auto slot = WorkerSlot::TryTake(Background(), e.limiter);
  ASSERT_TRUE(slot);

  std::atomic<bool> stopped{false};
  // Stop blocks while the slot is held, so it needs a thread of its own.
  std::thread stopper([&] {
    e.limiter->Stop(Background());
    stopped = true;
  });
  // Stopping refuses new slots at once, but waits for the one held.
  ASSERT_TRUE(Eventually([&] { return e.limiter->State() == kernel::State::kStopped; }));
  EXPECT_FALSE(e.limiter->AvailableWorker(Background()));
  EXPECT_FALSE(e.limiter->TryStartWorker(Background()));
  // Long enough for several of Stop's 10 ms polls, so a Stop that ignored the held slot would have
  // returned by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped);

  // The kernel can no longer hand the limiter out; the slot still finds it.
  e.k->StopAll(Background());
  EXPECT_FALSE(kernel::GetService(e.k.get(), ServiceKeyResourceLimiter).ok());
  // Brings the count to 0, which lets the polling Stop return and the join below finish.
  slot.Release(Background());
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
}

TEST(ResourceLimiter, StopGivesUpWhenItsContextEnds) {
  Engine e({.servers = 1, .withManager = false});
  ASSERT_TRUE(e.WaitForMaximum(1));
  auto slot = WorkerSlot::TryTake(Background(), e.limiter);
  // The slot is held throughout, so only this deadline can end Stop's wait.
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  e.limiter->Stop(ctx);
  cancel();
  EXPECT_EQ(e.limiter->State(), kernel::State::kStopped);
  // Giving up does not reclaim the slot; it goes back when it is destroyed, before the engine
  // declared above it.
  EXPECT_EQ(e.limiter->CurrentWorkers(), 1);
}

}  // namespace
}  // namespace vexo::transfer
