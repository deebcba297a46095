#include "transfer/ema_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/task.h"
#include "log/log.h"

namespace vexo::transfer {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Within this distance of the target the size is left alone.
constexpr double kTolerance = 0.15;
constexpr double kMinFactor = 0.5;
constexpr double kMaxFactor = 1.5;

// Truncates toward zero into [0, int64 max]; NaN becomes 0.
int64_t truncateNonNegative(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(kInt64Max)) return kInt64Max;
  return static_cast<int64_t>(v);
}

int64_t saturatingProduct(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > kInt64Max / b ? kInt64Max : a * b;
}

void processMetrics(const Context& ctx, detail::emaState& s) {
  for (;;) {
    auto m = s.metricQ.Receive(ctx);
    if (!m.ok()) return;
    s.process(*m);
  }
}

}  // namespace

int64_t metric::sampleTimePerSize() const {
  return std::max<int64_t>(timeTaken.count(), 0) / chunkSize;
}

int64_t ninetyFivePercent(int64_t size) {
  if (size <= 0) return 0;
  return size / 100 * 95 + size % 100 * 95 / 100;
}

namespace detail {

emaState::emaState(const emaOptions& o)
    : chunkSize(std::max<int64_t>(o.initialChunkSize, 1)),
      maxChunkSize(std::max<int64_t>(ninetyFivePercent(o.maxChunkSize), 1)),
      metricQ(static_cast<size_t>(std::max(o.queueLength, 1))),
      cooldownCounter(o.cooldown),
      cooldown_(o.cooldown),
      smoothing_(o.smoothing),
      targetTimePerChunk_(std::max(o.targetDuration, std::chrono::nanoseconds(1))),
      messageLimit_(o.maxChunkSize) {}

void emaState::process(const metric& m) {
  if (m.chunkSize <= 0) return;
  const int64_t sample = m.sampleTimePerSize();
  if (!emaTimePerChunk) {
    emaTimePerChunk = std::chrono::nanoseconds(sample);
  } else {
    const double avg = smoothing_ * static_cast<double>(sample) +
                       (1 - smoothing_) * static_cast<double>(emaTimePerChunk->count());
    emaTimePerChunk = std::chrono::nanoseconds(truncateNonNegative(avg));
  }
  if (cooldownCounter > 0) {
    --cooldownCounter;
    return;
  }
  adjustErrorRatio();
}

void emaState::adjustErrorRatio() {
  // The size actually sent, so that a lowered ceiling is what gets judged.
  const int64_t currentChunkSize = nextChunkSize();
  const int64_t estDuration = saturatingProduct(currentChunkSize, emaTimePerChunk->count());
  const double errorRatio =
      static_cast<double>(estDuration) / static_cast<double>(targetTimePerChunk_.count());
  if (std::abs(1 - errorRatio) <= kTolerance) return;

  // A link faster than a byte per nanosecond averages 0: grow by the most.
  const double factor =
      errorRatio > 0 ? std::max(kMinFactor, std::min(kMaxFactor, 1 / errorRatio)) : kMaxFactor;
  int64_t adjusted = truncateNonNegative(static_cast<double>(currentChunkSize) * factor);
  // Steering beyond the ceiling would only make the controller slow to come
  // back once the link slows down, and would overflow in the end.
  adjusted = std::min(adjusted, std::max(maxChunkSize.load(), minChunkSize));
  adjusted = std::max(adjusted, minChunkSize);
  chunkSize.store(adjusted);
  cooldownCounter = cooldown_;
}

int64_t emaState::nextChunkSize() const {
  return std::max<int64_t>(std::min(chunkSize.load(), maxChunkSize.load()), 1);
}

void emaState::setMaxChunkSize(int64_t size) {
  if (size <= 0) return;
  const int64_t ceiling = ninetyFivePercent(std::min(size, messageLimit_));
  if (ceiling < 1) return;
  maxChunkSize.store(ceiling);
}

}  // namespace detail

EMAController::EMAController(std::shared_ptr<detail::emaState> state, CancelFunc stopTask,
                             Context taskEnded)
    : state_(std::move(state)), stopTask_(std::move(stopTask)), taskEnded_(std::move(taskEnded)) {}

EMAController::~EMAController() { Close(); }

void EMAController::LogChunkProcessed(int64_t chunkSize, std::chrono::nanoseconds timeTaken) {
  if (chunkSize <= 0) return;
  state_->metricQ.TrySend(metric{chunkSize, timeTaken});
}

int64_t EMAController::NextChunkSize() const { return state_->nextChunkSize(); }

void EMAController::SetMaxChunkSize(int64_t size) { state_->setMaxChunkSize(size); }

int64_t EMAController::MaxChunkSize() const { return state_->maxChunkSize.load(); }

void EMAController::Close() {
  state_->metricQ.Close();
  if (stopTask_) stopTask_();
}

bool EMAController::WaitStopped(Clock::duration d) const { return taskEnded_.WaitFor(d); }

std::shared_ptr<EMAController> NewEMAController(const Context& ctx,
                                                const std::vector<emaOption>& options) {
  emaOptions o;
  for (const auto& apply : options) {
    if (apply) apply(o);
  }
  auto state = std::make_shared<detail::emaState>(o);
  auto [taskCtx, stopTask] = WithCancel(WithoutCancel(ctx));
  auto [taskEnded, markEnded] = WithCancel(Background());
  if (Error err = StartTask(taskCtx, [state, markEnded = markEnded](const Context& c) {
        processMetrics(c, *state);
        markEnded();
      })) {
    // Without its task the controller keeps its first chunk size; samples
    // are dropped once its queue is full, so transfers still go on.
    log::WithError(err).Warning("could not start chunk size controller");
    markEnded();
  }
  return std::make_shared<EMAController>(std::move(state), std::move(stopTask),
                                         std::move(taskEnded));
}

}  // namespace vexo::transfer
