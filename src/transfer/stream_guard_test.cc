/*
 * Drives a stream guard through stops, resumes, server work and stalled waits in real time,
 * counting how often it cancels. The `stopped` flag answers the guard's question whether a stop
 * still stands: a test sets it before calling Stopped, or leaves it false to play a resume. Checks
 * that a cancel comes poll for it, while checks that none comes first let more time pass than the
 * limit in question.
 */
#include "transfer/stream_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/eventually.h"

namespace vexo::transfer {
namespace {

using namespace std::chrono_literals;

// A guard over a stand-in stream that counts its cancels.
struct Guarded {
  explicit Guarded(streamGuard::Limits limits)
      : guard(streamGuard::Start(limits, [this] { return stopped.load(); })) {
    guard->Attach([this] { ++cancels; });
  }
  // The guard's task holds its own reference to the guard, and the callbacks use this object, so
  // dropping the pointer alone would not end the watch before the members go.
  ~Guarded() { guard->Stop(); }

  std::atomic<bool> stopped{false};
  std::atomic<int> cancels{0};
  // Declared after the flag and the counter, so both are initialised before the guard's task can
  // use them.
  std::shared_ptr<streamGuard> guard;
};

TEST(StreamGuard, AStopThatStandsEndsTheStreamAfterItsGrace) {
  Guarded g({.grace = 100ms, .workGrace = 300ms, .stall = 0ms});
  g.stopped = true;
  const auto at = Clock::now();
  g.guard->Stopped();
  ASSERT_TRUE(Eventually([&] { return g.cancels == 1; }));
  // `at` is taken before the guard notes the stop, so the measured time cannot come out shorter
  // than the grace.
  EXPECT_GE(Clock::now() - at, 100ms);
  EXPECT_TRUE(g.guard->Interrupted());
  EXPECT_FALSE(g.guard->Stalled());
  // One stream is ended once.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(g.cancels, 1);
}

TEST(StreamGuard, AStopUndoneWithinTheGraceEndsNothing) {
  Guarded g({.grace = 50ms, .workGrace = 50ms, .stall = 0ms});
  g.guard->Stopped();  // and resumed at once: stopped stays false
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(g.cancels, 0);
  EXPECT_FALSE(g.guard->Interrupted());
  // A later stop that stands still counts.
  g.stopped = true;
  // The first stop was cleared when its grace ran out, so this one is timed afresh.
  g.guard->Stopped();
  EXPECT_TRUE(Eventually([&] { return g.cancels == 1; }));
}

TEST(StreamGuard, WhileTheServerWorksAStopWaitsTheLongerGrace) {
  Guarded g({.grace = 20ms, .workGrace = 400ms, .stall = 0ms});
  g.guard->AwaitServerWork();
  g.stopped = true;
  g.guard->Stopped();
  std::this_thread::sleep_for(150ms);
  // 150 ms is well past the ordinary 20 ms grace but short of the 400 ms one.
  EXPECT_EQ(g.cancels, 0);
  EXPECT_TRUE(Eventually([&] { return g.cancels == 1; }));
}

TEST(StreamGuard, OnlyAWaitLongerThanTheStallLimitEndsTheStream) {
  Guarded g({.grace = 50ms, .workGrace = 50ms, .stall = 200ms});
  // Waits shorter than the limit, one after another for longer than it.
  for (int i = 0; i < 6; ++i) {
    g.guard->BeginWait();
    std::this_thread::sleep_for(60ms);
    g.guard->EndWait();
  }
  // Six waits of 60 ms add up to 360 ms, past the 200 ms limit, but each is timed from its own
  // beginning.
  EXPECT_EQ(g.cancels, 0);
  g.guard->BeginWait();
  ASSERT_TRUE(Eventually([&] { return g.cancels == 1; }));
  EXPECT_TRUE(g.guard->Stalled());
  EXPECT_FALSE(g.guard->Interrupted());
  g.guard->EndWait();
}

TEST(StreamGuard, NothingIsCancelledOnceStoppedOrDetached) {
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach);
    Guarded g({.grace = 30ms, .workGrace = 30ms, .stall = 30ms});
    g.stopped = true;
    g.guard->BeginWait();
    g.guard->Stopped();
    detach ? g.guard->Detach() : g.guard->Stop();
    // Five times each 30 ms limit, so both the stop and the stall would have come due by now.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(g.cancels, 0);
  }
}

}  // namespace
}  // namespace vexo::transfer
