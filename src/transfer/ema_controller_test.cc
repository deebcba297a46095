#include "transfer/ema_controller.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "base/context.h"

namespace vexo::transfer {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int64_t kDefaultCeiling = 3'799'756;

// Steered sizes are checked through the rules directly, sample by sample;
// the controller's own task is exercised by the lifetime tests below.
detail::emaState makeState(const std::vector<emaOption>& options = {}) {
  emaOptions o;
  for (const auto& apply : options) apply(o);
  return detail::emaState(o);
}

// A sample whose time per byte is exactly `nsPerByte`.
metric sampleAt(int64_t chunkSize, int64_t nsPerByte) {
  return metric{chunkSize, nanoseconds(chunkSize * nsPerByte)};
}

// Waits (bounded) until `pred` holds; the controller's task works on its own
// schedule, so tests of it wait for the outcome instead of a fixed time.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return pred();
}

TEST(EMAController, NewControllerStartsAt8192BelowTheDefaultCeiling) {
  auto c = NewEMAController(Background());
  EXPECT_EQ(c->NextChunkSize(), 8192);
  EXPECT_EQ(c->MaxChunkSize(), kDefaultCeiling);
}

TEST(EMAController, AnnouncedFrameSizeSetsTheCeiling) {
  struct Case {
    int64_t announced;
    int64_t ceiling;
  };
  const Case cases[] = {
      {1'000'000, 950'000},
      {99, 94},
      {2, 1},
      // The client's own message limit still holds above it.
      {16'000'000, kDefaultCeiling},
      {std::numeric_limits<int64_t>::max(), kDefaultCeiling},
      // Nonsense leaves the ceiling alone: no room for a single byte.
      {1, kDefaultCeiling},
      {0, kDefaultCeiling},
      {-4096, kDefaultCeiling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    auto s = makeState();
    s.setMaxChunkSize(c.announced);
    EXPECT_EQ(s.maxChunkSize.load(), c.ceiling);
    EXPECT_EQ(s.nextChunkSize(), std::min<int64_t>(8192, c.ceiling));
  }
  EXPECT_EQ(ninetyFivePercent(std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::max() / 100 * 95 + 7 * 95 / 100);
}

TEST(EMAController, CeilingCapsTheSizeReadAtOnce) {
  auto c = NewEMAController(Background(), {[](emaOptions& o) { o.initialChunkSize = 2'000'000; }});
  EXPECT_EQ(c->NextChunkSize(), 2'000'000);
  c->SetMaxChunkSize(1'000'000);
  EXPECT_EQ(c->NextChunkSize(), 950'000);
  EXPECT_EQ(c->MaxChunkSize(), 950'000);
}

TEST(EMAController, MovingAverageWeighsTheNewestSampleByTheSmoothing) {
  auto s = makeState();
  EXPECT_FALSE(s.emaTimePerChunk.has_value());
  s.process(sampleAt(1000, 100));
  EXPECT_EQ(s.emaTimePerChunk, nanoseconds(100));
  s.process(sampleAt(1000, 200));  // 0.2 × 200 + 0.8 × 100
  EXPECT_EQ(s.emaTimePerChunk, nanoseconds(120));
  s.process(sampleAt(1000, 1));  // 96.2, truncated
  EXPECT_EQ(s.emaTimePerChunk, nanoseconds(96));
  // Time per byte is truncated too: 999 ns over 1000 bytes is 0.
  s.process(metric{1000, nanoseconds(999)});
  EXPECT_EQ(s.emaTimePerChunk, nanoseconds(76));
}

TEST(EMAController, GrowsOnAFastLinkAfterEachCooldown) {
  auto s = makeState();
  // 200 ns per byte: a chunk of 8192 takes far less than the target.
  for (int i = 1; i <= 10; ++i) {
    s.process(sampleAt(8192, 200));
    ASSERT_EQ(s.chunkSize.load(), 8192) << "sample " << i;
  }
  s.process(sampleAt(8192, 200));
  EXPECT_EQ(s.chunkSize.load(), 12'288);
  for (int i = 12; i <= 21; ++i) {
    s.process(sampleAt(12'288, 200));
    ASSERT_EQ(s.chunkSize.load(), 12'288) << "sample " << i;
  }
  s.process(sampleAt(12'288, 200));
  EXPECT_EQ(s.chunkSize.load(), 18'432);
}

TEST(EMAController, SettlesNearTheTargetDuration) {
  auto s = makeState();
  // 200 ns per byte: the target of 500 ms is met by 2.5 million bytes.
  for (int i = 0; i < 2000; ++i) s.process(sampleAt(s.nextChunkSize(), 200));
  const double perChunk = static_cast<double>(s.nextChunkSize()) * 200;
  EXPECT_NEAR(perChunk / 500e6, 1.0, 0.15);
  // And a link that then slows to ten times that brings it back down.
  for (int i = 0; i < 2000; ++i) s.process(sampleAt(s.nextChunkSize(), 2000));
  EXPECT_NEAR(static_cast<double>(s.nextChunkSize()) * 2000 / 500e6, 1.0, 0.15);
}

TEST(EMAController, ErrorRatioDecidesTheStep) {
  // 10,000 bytes against a 10 ms target: the ratio is the average ÷ 1000.
  struct Case {
    int64_t nsPerByte;
    int64_t chunkSize;
  };
  const Case cases[] = {
      {1000, 10'000},  // on target
      {1100, 10'000},  // 1.1: inside the tolerance
      {900, 10'000},   // 0.9: inside the tolerance
      {1200, 8'333},   // 1.2: divided by 1.2, truncated
      {3000, 5'000},   // 3.0: halved, the largest step down
      {100, 15'000},   // 0.1: ×1.5, the largest step up
      {0, 15'000},     // faster than a byte per nanosecond
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nsPerByte);
    auto s = makeState({[](emaOptions& o) {
      o.cooldown = 0;
      o.initialChunkSize = 10'000;
      o.targetDuration = milliseconds(10);
    }});
    s.process(sampleAt(10'000, c.nsPerByte));
    EXPECT_EQ(s.chunkSize.load(), c.chunkSize);
    EXPECT_EQ(s.cooldownCounter, 0);
  }
}

TEST(EMAController, CooldownSkipsTheSamplesAfterAnAdjustment) {
  auto s = makeState({[](emaOptions& o) { o.cooldown = 3; }});
  int adjustedAt[3] = {};
  int n = 0;
  int64_t last = s.chunkSize.load();
  for (int i = 1; i <= 12 && n < 3; ++i) {
    s.process(sampleAt(1000, 1));
    if (s.chunkSize.load() != last) adjustedAt[n++] = i;
    last = s.chunkSize.load();
  }
  EXPECT_EQ(adjustedAt[0], 4);
  EXPECT_EQ(adjustedAt[1], 8);
  EXPECT_EQ(adjustedAt[2], 12);
}

TEST(EMAController, NeverSteersAboveTheCeilingNorBelowTheFloor) {
  auto s = makeState({[](emaOptions& o) { o.cooldown = 0; }});
  // A link the clock cannot resolve: ever-faster growth would overflow.
  for (int i = 0; i < 10'000; ++i) s.process(metric{s.nextChunkSize(), nanoseconds(0)});
  EXPECT_EQ(s.chunkSize.load(), kDefaultCeiling);
  EXPECT_EQ(s.nextChunkSize(), kDefaultCeiling);

  // A lower ceiling announced later is where the size is judged and kept.
  s.setMaxChunkSize(1'000'000);
  EXPECT_EQ(s.nextChunkSize(), 950'000);
  s.process(metric{950'000, nanoseconds(0)});
  EXPECT_EQ(s.chunkSize.load(), 950'000);

  // A link so slow that every chunk is far over target: halving stops at
  // the floor and never reaches a 0-byte chunk.
  for (int i = 0; i < 100; ++i) s.process(sampleAt(s.nextChunkSize(), 10'000'000));
  EXPECT_EQ(s.nextChunkSize(), minChunkSize);
  // Absurd timings do not overflow the average or the estimate.
  s.process(metric{1, nanoseconds::max()});
  s.process(metric{minChunkSize, nanoseconds::max()});
  EXPECT_EQ(s.nextChunkSize(), minChunkSize);
  s.process(metric{minChunkSize, nanoseconds(-5)});
  EXPECT_GE(s.emaTimePerChunk->count(), 0);
}

TEST(EMAController, AnEmptyChunkIsNoSample) {
  auto s = makeState({[](emaOptions& o) { o.cooldown = 1; }});
  s.process(metric{0, milliseconds(3)});
  EXPECT_FALSE(s.emaTimePerChunk.has_value());
  EXPECT_EQ(s.cooldownCounter, 1);
  s.process(sampleAt(8192, 100));
  s.process(metric{0, nanoseconds(0)});
  s.process(metric{-1, milliseconds(1)});
  EXPECT_EQ(s.emaTimePerChunk, nanoseconds(100));
  EXPECT_EQ(s.cooldownCounter, 0);
  EXPECT_EQ(s.chunkSize.load(), 8192);
}

// An upload's empty end-of-data message is reported like any chunk; it must
// never reach the division of the controller's task.
TEST(EMAController, EndOfDataSampleNeverReachesTheTask) {
  auto c = NewEMAController(Background(), {[](emaOptions& o) {
                              o.cooldown = 0;
                              o.initialChunkSize = 10'000;
                              o.targetDuration = milliseconds(10);
                            }});
  c->LogChunkProcessed(0, std::chrono::hours(1));
  c->LogChunkProcessed(0, nanoseconds(0));
  // 100 ns per byte: the first real sample alone sets the average.
  c->LogChunkProcessed(10'000, milliseconds(1));
  ASSERT_TRUE(eventually([&] { return c->NextChunkSize() != 10'000; }));
  EXPECT_EQ(c->NextChunkSize(), 15'000);
}

// A connection outlives the run that dialled it; so does its controller.
TEST(EMAController, KeepsAdaptingAfterTheDiallingRunEnds) {
  auto [runCtx, endRun] = WithCancel(Background());
  auto c = NewEMAController(runCtx);
  endRun();
  EXPECT_FALSE(c->WaitStopped(milliseconds(50)));
  // A later upload on the same connection, on a fast link.
  for (int i = 0; i < 11; ++i) c->LogChunkProcessed(8192, nanoseconds(8192 * 200));
  ASSERT_TRUE(eventually([&] { return c->NextChunkSize() != 8192; }));
  EXPECT_EQ(c->NextChunkSize(), 12'288);
}

TEST(EMAController, CloseEndsTheTaskAndLaterSamplesAreDropped) {
  auto c = NewEMAController(Background(), {[](emaOptions& o) { o.cooldown = 0; }});
  c->Close();
  ASSERT_TRUE(c->WaitStopped(std::chrono::seconds(10)));
  // Producers never block, however many samples arrive with no task.
  for (int i = 0; i < 10'000; ++i) c->LogChunkProcessed(8192, nanoseconds(0));
  EXPECT_EQ(c->NextChunkSize(), 8192);
  c->SetMaxChunkSize(1'000'000);
  EXPECT_EQ(c->MaxChunkSize(), 950'000);
  c->Close();  // a second close is harmless
}

TEST(EMAController, DroppingTheLastReferenceEndsTheTask) {
  // The task keeps its context's values; they are released when it ends.
  static const int key = 0;
  auto token = std::make_shared<int>(7);
  auto ctx = WithValue(Background(), &key, token);
  auto c = NewEMAController(ctx);
  ctx = Background();
  EXPECT_GT(token.use_count(), 1);
  c.reset();
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
}

TEST(EMAController, SamplesFromManyUploadsAtOnce) {
  auto c = NewEMAController(Background(), {[](emaOptions& o) { o.cooldown = 0; }});
  std::vector<std::thread> uploads;
  for (int t = 0; t < 4; ++t) {
    uploads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        const int64_t n = c->NextChunkSize();
        c->LogChunkProcessed(i % 50 == 0 ? 0 : n, nanoseconds(n * (t + 1)));
        if (i % 100 == 0) c->SetMaxChunkSize(2'000'000);
      }
    });
  }
  for (auto& u : uploads) u.join();
  const int64_t n = c->NextChunkSize();
  EXPECT_GE(n, minChunkSize);
  EXPECT_LE(n, 1'900'000);
  c->Close();
  EXPECT_TRUE(c->WaitStopped(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vexo::transfer
