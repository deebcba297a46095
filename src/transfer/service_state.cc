/*
 * Turns a service state into a go-ahead or an error, and keeps a weak, mutex-guarded reference to
 * the kernel.
 */
#include "transfer/service_state.h"

namespace vexo::transfer {

Error canRun(kernel::State s) {
  if (s == kernel::State::kRunning) return {};
  return Errorf("current state {}", kernel::StateString(s));
}

std::weak_ptr<kernel::Kernel> KernelRef::Set(kernel::Kernel* k) {
  std::weak_ptr<kernel::Kernel> wk;
  // A null k leaves wk empty, so setting null clears an earlier reference.
  if (k) wk = k->weak_from_this();
  std::lock_guard l(mu_);
  k_ = wk;
  return wk;
}

std::shared_ptr<kernel::Kernel> KernelRef::Lock() const {
  std::lock_guard l(mu_);
  return k_.lock();
}

}  // namespace vexo::transfer
