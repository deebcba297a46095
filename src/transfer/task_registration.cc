/*
 * Gets a service's periodic function accepted by the scheduler from a background task, so the
 * service's start does not wait for the scheduler. Each attempt looks the scheduler up afresh. The
 * service state links the two sides: it is marked running before the task starts, and is read
 * again before each attempt.
 */
#include "transfer/task_registration.h"

#include "base/task.h"

namespace vexo::transfer {

namespace {

Error trySchedule(const std::weak_ptr<kernel::Kernel>& k, const std::string& name,
                  const scheduler::TaskFunc& f, std::chrono::milliseconds period) {
  auto kernel = k.lock();
  // A failed lookup returns its error just as a refusal does, so the caller retries both alike.
  ASSIGN_OR_RETURN(auto pulse, kernel::GetService(kernel.get(), scheduler::ServiceKeyPulse));
  return pulse->ScheduleTask(name, f, period);
}

}  // namespace

Error registerScheduledTask(const Context& ctx, std::weak_ptr<kernel::Kernel> k, std::string name,
                            scheduler::TaskFunc f, std::chrono::milliseconds period,
                            std::function<bool()> keepTrying) {
  return StartTask(ctx, [k = std::move(k), name = std::move(name), f = std::move(f), period,
                  keepTrying = std::move(keepTrying)](const Context& c) {
    while (!c.Done() && keepTrying()) {
      // No error means the scheduler accepted, and the task's work is done.
      if (!trySchedule(k, name, f, period)) return;
      if (c.WaitFor(registrationRetry)) return;
    }
  });
}

Error startScheduledService(const Context& ctx, ServiceState& state,
                            std::weak_ptr<const void> owner, std::weak_ptr<kernel::Kernel> k,
                            std::string name, scheduler::TaskFunc f,
                            std::chrono::milliseconds period) {
  if (state.Load() == kernel::State::kRunning) return {};
  state.Store(kernel::State::kRunning);
  Error err = registerScheduledTask(ctx, std::move(k), name, std::move(f), period,
                                    [owner = std::move(owner), &state] {
                                      // Locking the owner first keeps `state`, held here by plain
                                      // reference, alive while it is read.
                                      auto alive = owner.lock();
                                      return alive && state.Load() == kernel::State::kRunning;
                                    });
  if (err) {
    // Left at running, the early return above would turn the next start into a no-op.
    state.Store(kernel::State::kInitialised);
    return Wrap(err, "could not register '{}'", name);
  }
  return {};
}

void cancelScheduledTask(const std::weak_ptr<kernel::Kernel>& k, const std::string& name) {
  auto kernel = k.lock();
  auto pulse = kernel::GetService(kernel.get(), scheduler::ServiceKeyPulse);
  if (pulse.ok()) (*pulse)->CancelTask(name);
}

}  // namespace vexo::transfer
