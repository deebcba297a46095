/*
 * Hands out servers in rotation from a ring that each accepted list replaces whole. Run and Stop
 * change only the state, so a restart resumes the rotation where it stood.
 */
#include "transfer/connection_manager.h"

#include "log/log.h"

namespace vexo::transfer {

Error connectionManager::Run(const Context&, kernel::Kernel*) {
  state_.Store(kernel::State::kRunning);
  return {};
}

void connectionManager::Stop(const Context&) { state_.Store(kernel::State::kStopped); }

ServerConnectionDetail connectionManager::GetURL(const Context& ctx) {
  if (Error err = state_.canRun()) {
    log::WithContext(ctx).WithError(err).Error("could not get URL");
    return {};
  }
  std::unique_lock l(ringMU_);
  if (!r_) {
    // Released first, so that writing the log line does not hold up other users of the ring.
    l.unlock();
    log::WithContext(ctx).Error("could not get URL: ring uninitialised");
    return {};
  }
  // Read and advance under one hold of the lock, so two callers never get
  // the same position in a row.
  ServerConnectionDetail d = r_->Value();
  r_->Next();
  return d;
}

int connectionManager::Len() {
  std::lock_guard l(ringMU_);
  return static_cast<int>(RingLen(r_));
}

void connectionManager::SetURLs(const Context& ctx, std::vector<ServerConnectionDetail> urls) {
  if (urls.empty()) {
    log::WithContext(ctx).Warning("not setting 0 length URL details");
    return;
  }
  // Built before the lock is taken, so callers wait only for the pointer swap, and see either the
  // old ring or the new one.
  auto ring = Ring<ServerConnectionDetail>::NewRing(
      std::make_shared<std::vector<ServerConnectionDetail>>(std::move(urls)));
  std::lock_guard l(ringMU_);
  r_ = std::move(ring);
}

}  // namespace vexo::transfer
