/*
 * Checks which stretches of time the speed record counts as active and what its summary reports.
 * The fixture tests replace the clock with the variable t and the logger with a function that
 * stores its arguments, so they advance time by hand and compare exact values. The other two tests
 * use the default logging and read the captured log lines, one calling defaultLogging directly and
 * one going through an upload item.
 */
#include "transfer/transfer_speed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/uuid.h"
#include "transfer/test_support.h"
#include "transfer/transfer_item.h"

namespace vexo::transfer {
namespace {

using std::chrono::seconds;

// The arguments of one loggingMechanism call, without the context.
struct Summary {
  uint64_t totalBytes;
  SpeedClock::time_point start;
  SpeedClock::time_point end;
  std::chrono::nanoseconds active;
};

// A record on a hand-driven clock whose summaries are kept, not logged.
class SpeedRecord : public ::testing::Test {
 protected:
  // The options capture the fixture and read t at each call, so a change to t is what the record
  // sees as the next "now".
  SpeedRecord()
      : speed(newTransferSpeed(20'000, {[this](transferSpeed& s) { s.now = [this] { return t; }; },
                                        [this](transferSpeed& s) {
                                          s.loggingMechanism = [this](const Context&,
                                                                      uint64_t total,
                                                                      SpeedClock::time_point a,
                                                                      SpeedClock::time_point b,
                                                                      std::chrono::nanoseconds d) {
                                            last = Summary{total, a, b, d};
                                            ++summaries;
                                          };
                                        }})) {}

  // Declared before t, because members are initialised in order and t starts as a copy of it.
  const SpeedClock::time_point t0 = SpeedClock::from_time_t(1'700'000'000);
  SpeedClock::time_point t = t0;
  std::optional<Summary> last;
  int summaries = 0;
  std::shared_ptr<transferSpeed> speed;
};

TEST_F(SpeedRecord, PausesAreNotActiveTime) {
  speed->start();
  t += seconds(2);
  speed->pause();
  t += seconds(60);  // paused, then queued again
  speed->start();
  t += seconds(3);
  speed->stop(Background());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->totalBytes, 20'000u);
  // 2 seconds before the pause plus 3 after it. The 60 paused seconds show only in the end time: 2
  // + 60 + 3 = 65.
  EXPECT_EQ(last->active, seconds(5));
  EXPECT_EQ(last->start, t0);
  EXPECT_EQ(last->end, t0 + seconds(65));
  // Starting after a pause adds a period and leaves the first one closed.
  EXPECT_EQ(speed->periods().size(), 2u);
}

TEST_F(SpeedRecord, SecondCloseCoversThePostUploadWait) {
  speed->start();
  t += seconds(4);
  speed->stop(Background());  // the post-upload close message
  t += seconds(1);            // the server's post-upload work
  speed->stop(Background());  // the final close message
  EXPECT_EQ(summaries, 2);
  // The second stop moves the end of the same period from 4 to 5 seconds, so the total is 5 and
  // not 4 + 5.
  EXPECT_EQ(last->active, seconds(5));
  EXPECT_EQ(last->end, t0 + seconds(5));
}

TEST_F(SpeedRecord, CancelWhilePausedDoesNotCountThePause) {
  speed->start();
  t += seconds(2);
  speed->pause();
  t += seconds(30);
  speed->pause();  // a second pause changes nothing either
  t += seconds(30);
  speed->stop(Background());
  EXPECT_EQ(last->active, seconds(2));
  // The end stays where the first pause put it, although stop comes 62 seconds after the start.
  EXPECT_EQ(last->end, t0 + seconds(2));
}

TEST_F(SpeedRecord, StopWithoutPeriodsReportsNothingActive) {
  speed->pause();  // nothing to end
  t += seconds(9);
  speed->stop(Background());
  EXPECT_TRUE(speed->periods().empty());
  EXPECT_EQ(last->active, seconds(0));
  // With no period to take times from, both instants are the moment of the stop, 9 seconds after
  // t0.
  EXPECT_EQ(last->start, t);
  EXPECT_EQ(last->end, t);
}

TEST_F(SpeedRecord, ClockSetBackCountsNothingNegative) {
  speed->start();
  // The period now ends 10 seconds before it starts, and stop leaves it out of the sum.
  t -= seconds(10);
  speed->stop(Background());
  EXPECT_EQ(last->active, seconds(0));
}

TEST(TransferSpeed, DefaultLoggingWritesTheStatsLine) {
  const char* savedTZ = std::getenv("TZ");
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved =
      savedTZ ? std::optional<std::string>(savedTZ) : std::nullopt;
  ::setenv("TZ", "XST-05:30", 1);
  ::tzset();
  testing::LogCapture logs;
  // 1,700,000,000 is 22:13:20 UTC on 14 November 2023, which is 03:43:20 the next day at +05:30.
  // POSIX counts TZ offsets west of UTC, hence the minus sign in the zone string. The 700
  // milliseconds must vanish from the output.
  const auto start = SpeedClock::from_time_t(1'700'000'000) + std::chrono::milliseconds(700);
  // The rate comes from the 5 active seconds, not the 7 elapsed: 20,000 / 5 = 4000.
  defaultLogging(Background(), 20'000, start, start + seconds(7), seconds(5));
  defaultLogging(Background(), 0, start, start, seconds(0));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Whole seconds, in the local zone with its offset.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("level=debug msg=\"transfer stats\" "
                                             "BytesPerSecond=4000 "
                                             "TimeCompleted=\"2023-11-15T03:43:27+05:30\" "
                                             "TimeStarted=\"2023-11-15T03:43:20+05:30\" "
                                             "TimeTaken=5s TotalBytes=20000"));
  // Nothing active: no rate rather than an infinite or undefined one.
  EXPECT_THAT(lines[1], ::testing::HasSubstr("BytesPerSecond=0 "));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("TimeTaken=0s TotalBytes=0"));
  // The zone is process-wide, so it is put back for the tests that follow, and unset if it was
  // unset before.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(TransferSpeed, UploadItemDrivesItsRecord) {
  testing::LogCapture logs;
  auto item = TransferItem::New(Uuid::NewRandom(), TransferDirection::Upload, "/tmp/x", "r", {});
  item->SetSpeedLogger(newTransferSpeed(10));
  item->speedStart();
  item->speedPause();
  item->speedStart();
  item->speedStop(Background());
  item->speedStop(Background());
  // Each speedStop writes one line, and the pause between the two starts writes none.
  EXPECT_EQ(logs.Count({"msg=\"transfer stats\"", "TotalBytes=10"}), 2);
}

}  // namespace
}  // namespace vexo::transfer
