/*
 * Adds up the active time of an upload from a list of periods and reports it with the first start
 * and the last end. start appends a period, pause and stop set the end of the last one, and stop
 * hands the totals to loggingMechanism. The mutex guards the periods and the paused flag across
 * these calls.
 */
#include "transfer/transfer_speed.h"

#include <string>

#include "log/format.h"
#include "log/log.h"

namespace vexo::transfer {
namespace {

std::string localRfc3339(SpeedClock::time_point t) {
  // floor rounds towards the earlier second even before 1970, where a plain cast would round up.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const auto offset = log::LocalUtcOffset(secs);
  char buf[log::kRfc3339Max];
  // Without a known local offset the time is written in UTC.
  const size_t n = log::FormatRfc3339(secs, offset.ok() ? *offset : 0, buf);
  return std::string(buf, n);
}

}  // namespace

void defaultLogging(const Context& ctx, uint64_t totalBytes, SpeedClock::time_point start,
                    SpeedClock::time_point end, std::chrono::nanoseconds active) {
  const double seconds = std::chrono::duration<double>(active).count();
  // An upload that was never active for a measurable time has no rate.
  const double bytesPerSecond = seconds > 0 ? static_cast<double>(totalBytes) / seconds : 0;
  log::WithContext(ctx)
      .WithFields({{"TotalBytes", totalBytes},
                   {"TimeStarted", localRfc3339(start)},
                   {"TimeCompleted", localRfc3339(end)},
                   {"TimeTaken", active},
                   {"BytesPerSecond", bytesPerSecond}})
      .Debug("transfer stats");
}

void transferSpeed::start() {
  const auto t = now();
  std::lock_guard l(mu_);
  // The end equals the start for now, so the period counts as zero until pause or stop moves its
  // end.
  periods_.push_back({t, t});
  paused_ = false;
}

void transferSpeed::pause() {
  const auto t = now();
  std::lock_guard l(mu_);
  if (periods_.empty() || paused_) return;
  periods_.back().end = t;
  paused_ = true;
}

void transferSpeed::stop(const Context& ctx) {
  const auto t = now();
  SpeedClock::time_point first = t, last = t;
  std::chrono::nanoseconds active{0};
  {
    std::lock_guard l(mu_);
    if (!periods_.empty()) {
      if (!paused_) periods_.back().end = t;
      first = periods_.front().start;
      last = periods_.back().end;
    }
    for (const auto& p : periods_) {
      // A wall clock set back must not make a stretch count negative.
      if (p.end > p.start) active += p.end - p.start;
    }
  }
  // Called after the lock is released, so a logging function may call periods() without deadlock.
  if (loggingMechanism) loggingMechanism(ctx, totalBytes, first, last, active);
}

std::vector<transferPeriod> transferSpeed::periods() const {
  std::lock_guard l(mu_);
  return periods_;
}

std::shared_ptr<transferSpeed> newTransferSpeed(uint64_t totalBytes,
                                                const std::vector<transferSpeedOpt>& options) {
  auto s = std::make_shared<transferSpeed>(totalBytes);
  for (const auto& apply : options) {
    // An empty option is skipped, since calling an empty std::function throws.
    if (apply) apply(*s);
  }
  return s;
}

}  // namespace vexo::transfer
