/*
 * Decides whether a transfer's progress event goes out by comparing it with the cached entry for
 * its UUID, which sweep removes once it is old.
 */
#include "transfer/progress_throttle.h"

namespace vexo::transfer {

bool progressThrottle::shouldSend(const TransferItemProgress& ev, Clock::time_point now) {
  std::lock_guard l(mu_);
  auto [it, inserted] = sendCache_.try_emplace(ev.UUID(), sendCacheEntry{ev.StateValue(), now});
  if (inserted) return true;
  sendCacheEntry& last = it->second;
  // A drop leaves sent unchanged, so frequent events cannot delay the next pass: after one sent at
  // 0 ms, 249 is dropped and 250 passes.
  if (last.state == ev.StateValue() && now - last.sent < throttleInterval) return false;
  last = sendCacheEntry{ev.StateValue(), now};
  return true;
}

void progressThrottle::sweep(Clock::time_point now) {
  std::lock_guard l(mu_);
  std::erase_if(sendCache_, [&](const auto& kv) { return now - kv.second.sent >= cacheEntryAge; });
}

size_t progressThrottle::Len() const {
  std::lock_guard l(mu_);
  return sendCache_.size();
}

}  // namespace vexo::transfer
