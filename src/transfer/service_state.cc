#include "transfer/service_state.h"

namespace vexo::transfer {

Error canRun(kernel::State s) {
  if (s == kernel::State::kRunning) return {};
  return Errorf("current state {}", kernel::StateString(s));
}

}  // namespace vexo::transfer
