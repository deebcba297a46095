/*
 * Registers a heap buffer with sigaltstack on construction and disables it on destruction, before
 * the buffer is freed.
 */
#include "base/signal_stack.h"

#include <signal.h>

namespace vexo {

AltSignalStack::AltSignalStack() : mem_(new char[kSize]) {
  stack_t ss{};
  ss.ss_sp = mem_.get();
  ss.ss_size = kSize;
  sigaltstack(&ss, nullptr);
}

AltSignalStack::~AltSignalStack() {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}

}  // namespace vexo
