// The transfer-speed record of an upload: the active time of the upload,
// pauses excluded, summarised in a "transfer stats" log line each time the
// upload closes. The transfer factory gives one to each upload item; the item
// forwards its speedStart, speedPause and speedStop to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace vexo::transfer {

// What an upload item needs from its speed record.
class TransferSpeedi {
 public:
  virtual ~TransferSpeedi() = default;
  // Begins an active period now.
  virtual void start() = 0;
  // Ends the current period now (nothing when there is none).
  virtual void pause() = 0;
  // Ends the current period and writes the summary.
  virtual void stop(const Context& ctx) = 0;
};

// Wall-clock instants: the summary shows them as local times.
using SpeedClock = std::chrono::system_clock;

// One active stretch of an upload.
struct transferPeriod {
  SpeedClock::time_point start;
  SpeedClock::time_point end;
};

// Where a summary goes: total bytes, start of the first period, end of the
// last one, and the active time.
using speedLoggingFunc =
    std::function<void(const Context& ctx, uint64_t totalBytes, SpeedClock::time_point start,
                       SpeedClock::time_point end, std::chrono::nanoseconds active)>;

// Logs at debug level "transfer stats" with the fields TotalBytes,
// TimeStarted and TimeCompleted (RFC 3339, whole seconds, local offset),
// TimeTaken and BytesPerSecond (0 when no active time was measured).
void defaultLogging(const Context& ctx, uint64_t totalBytes, SpeedClock::time_point start,
                    SpeedClock::time_point end, std::chrono::nanoseconds active);

class transferSpeed : public TransferSpeedi {
 public:
  explicit transferSpeed(uint64_t totalBytes) : totalBytes(totalBytes) {}

  // Appends a period that starts and ends now.
  void start() override;
  // Ends the last period now. Nothing when there is none or it already ended
  // with a pause, so a second pause never counts paused time.
  void pause() override;
  // Ends the last period now, unless a pause ended it: an upload cancelled
  // while paused does not count the pause. A period ended by an earlier stop
  // is extended, so the second close of an upload covers the wait for the
  // server's post-upload work. Then hands the summary to loggingMechanism;
  // with no periods, start and end are now and the active time is 0.
  void stop(const Context& ctx) override;

  std::vector<transferPeriod> periods() const;

  // Settable by options, before the record is shared.
  speedLoggingFunc loggingMechanism = defaultLogging;
  std::function<SpeedClock::time_point()> now = [] { return SpeedClock::now(); };
  // The file size when the upload item was created.
  const uint64_t totalBytes;

 private:
  mutable std::mutex mu_;  // runs of one item follow each other on different tasks
  std::vector<transferPeriod> periods_;
  bool paused_ = false;
};

using transferSpeedOpt = std::function<void(transferSpeed&)>;

// A record with no periods and the default logging, then the options.
std::shared_ptr<transferSpeed> newTransferSpeed(uint64_t totalBytes,
                                                const std::vector<transferSpeedOpt>& options = {});

}  // namespace vexo::transfer
