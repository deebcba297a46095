// The way the engine's services hand their periodic work to the scheduler:
// the scheduler may not be running yet when a service starts (the kernel
// starts its services in no fixed order), so registration is retried.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "kernel/kernel.h"
#include "scheduler/pulse.h"
#include "transfer/service_state.h"

namespace vexo::transfer {

// How long a refused registration waits before it asks again.
inline constexpr std::chrono::milliseconds registrationRetry{100};

// Starts a task that asks the scheduler found in k ("Pulse") to run f every
// `period` under `name`, with no task options. A failed lookup or a refusal
// is retried every 100 ms, silently, until the scheduler accepts, ctx ends,
// or keepTrying returns false (the service stopped meanwhile); a ctx that has
// already ended registers nothing. Fails when the task cannot be started.
[[nodiscard]] Error registerScheduledTask(const Context& ctx, std::weak_ptr<kernel::Kernel> k,
                                          std::string name, scheduler::TaskFunc f,
                                          std::chrono::milliseconds period,
                                          std::function<bool()> keepTrying);

// The start-up of a service whose only start-up work is its scheduled task.
// A running `state` is left as it is. Otherwise `state` is marked running
// first, so that the registration (as registerScheduledTask, tried while
// `owner` lives and `state` is running) stops once the service does; when
// the registration task cannot start, `state` goes back to initialised and
// the error reads "could not register '<name>': <cause>". `state` must be
// part of `owner`.
[[nodiscard]] Error startScheduledService(const Context& ctx, ServiceState& state,
                                          std::weak_ptr<const void> owner,
                                          std::weak_ptr<kernel::Kernel> k, std::string name,
                                          scheduler::TaskFunc f, std::chrono::milliseconds period);

// Removes the task from the scheduler when the scheduler can still be found;
// nothing otherwise (a stopping kernel stops the scheduler as well).
void cancelScheduledTask(const std::weak_ptr<kernel::Kernel>& k, const std::string& name);

}  // namespace vexo::transfer
