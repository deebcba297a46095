// The chunk-size controller of one server connection. Uploads on the
// connection report how long each chunk took to send; the controller keeps a
// moving average of the time per byte and steers the chunk size so that one
// chunk takes about the target duration to send, below a ceiling that keeps
// every message under the server's frame limit and the client's own message
// limit. Downloads do not use it: the server picks their chunk size.
//
// One controller belongs to each cached connection and is shared by every
// upload on it, so it must outlive any single run: its processing task lives
// until the controller is closed (the connection is closed) or its last
// reference goes, never merely until the run that dialled the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace vexo::transfer {

// Settings of a new controller; the defaults are what every connection uses.
struct emaOptions {
  // Samples only averaged, never acted on, after an adjustment.
  uint8_t cooldown = 10;
  // Weight of the newest sample in the average.
  double smoothing = 0.2;
  // Capacity of the sample queue; a full queue drops samples.
  int queueLength = 64;
  int64_t initialChunkSize = 8192;
  // Desired time to send one chunk.
  std::chrono::nanoseconds targetDuration = std::chrono::milliseconds(500);
  // The largest message the client sends; the ceiling is 95 % of it.
  int64_t maxChunkSize = 3'999'744;
};

// Applied to the defaults, in order, when a controller is made.
using emaOption = std::function<void(emaOptions&)>;

// The smallest size adjustments steer to. Halving without a floor would reach
// 0, and a 0-byte read is how an upload recognises the end of its file.
inline constexpr int64_t minChunkSize = 1024;

// One sample: a chunk's size in bytes and how long its send call took.
struct metric {
  int64_t chunkSize = 0;
  std::chrono::nanoseconds timeTaken{0};

  // Whole nanoseconds per byte, truncated. Requires chunkSize > 0.
  int64_t sampleTimePerSize() const;
};

// size × 95 ÷ 100 in integers, without overflow for any non-negative size.
int64_t ninetyFivePercent(int64_t size);

namespace detail {

// What the processing task and the uploads share. The averaging fields are
// touched only by the one task that calls process (or by a test driving it
// directly); chunkSize and maxChunkSize are atomics read by every upload.
class emaState {
 public:
  explicit emaState(const emaOptions& o);

  // Folds one sample into the average and, outside the cooldown, steers the
  // chunk size. Samples with no bytes are ignored.
  void process(const metric& m);

  // The smaller of chunkSize and maxChunkSize: never below 1.
  int64_t nextChunkSize() const;
  // Lowers (never raises above the message limit) the ceiling to 95 % of a
  // frame size the server announced; sizes that leave no room are ignored.
  void setMaxChunkSize(int64_t size);

  std::atomic<int64_t> chunkSize;
  std::atomic<int64_t> maxChunkSize;
  Channel<metric> metricQ;

  // Read by tests; owned by the processing task.
  std::optional<std::chrono::nanoseconds> emaTimePerChunk;
  uint8_t cooldownCounter;

 private:
  void adjustErrorRatio();

  const uint8_t cooldown_;
  const double smoothing_;
  const std::chrono::nanoseconds targetTimePerChunk_;
  const int64_t messageLimit_;
};

}  // namespace detail

class EMAController {
 public:
  // Use NewEMAController.
  explicit EMAController(std::shared_ptr<detail::emaState> state, CancelFunc stopTask,
                         Context taskEnded);
  // Ends the processing task, as Close does.
  ~EMAController();
  EMAController(const EMAController&) = delete;
  EMAController& operator=(const EMAController&) = delete;

  // Hands a sample to the processing task without waiting: dropped when the
  // queue is full or the controller is closed. A sample with no bytes (the
  // empty end-of-data message of an upload) carries no timing and is dropped.
  void LogChunkProcessed(int64_t chunkSize, std::chrono::nanoseconds timeTaken);

  // The size for the next chunk: the smaller of the steered size and the
  // ceiling; always at least 1.
  int64_t NextChunkSize() const;

  // Applies a frame size the server announced: the ceiling becomes 95 % of
  // the smaller of it and the client's message limit. A size of 0 or less, or
  // one too small to leave a byte of payload, changes nothing.
  void SetMaxChunkSize(int64_t size);

  // The current ceiling.
  int64_t MaxChunkSize() const;

  // Ends the processing task; later samples are dropped, the size keeps its
  // last value and the ceiling still follows SetMaxChunkSize. The connection
  // owning the controller calls it when it is closed. Idempotent.
  void Close();

  // Waits up to `d` for the processing task to end; true once it has.
  bool WaitStopped(Clock::duration d) const;

 private:
  std::shared_ptr<detail::emaState> state_;
  CancelFunc stopTask_;
  Context taskEnded_;
};

// A controller for a new connection, with its processing task started. The
// task keeps `ctx`'s values (task hooks see them) but not its cancellation:
// a connection outlives the run that dialled it, so the task runs until
// Close or until the last reference to the controller is dropped.
std::shared_ptr<EMAController> NewEMAController(const Context& ctx,
                                                const std::vector<emaOption>& options = {});

}  // namespace vexo::transfer
