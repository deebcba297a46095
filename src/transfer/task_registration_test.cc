#include "transfer/task_registration.h"

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/task.h"
#include "scheduler/pulse.h"
#include "transfer/resource_limiter.h"
#include "transfer/transfer_manager.h"

namespace vexo::transfer {
namespace {

Error RefuseThreads(std::function<void()>) {
  return Error::WithCause("could not start task: refused by the test", ErrTaskNotStarted());
}

// While it lives, every pool thread is busy and no new one may start, so
// no task can start.
class NoTaskCanStart {
 public:
  NoTaskCanStart() : previous_(vexo::detail::SetThreadStarter(&RefuseThreads)) {
    auto blocker = [this](const Context&) { (void)release_.Receive(Background()); };
    while (!StartTask(Background(), blocker)) ++occupied_;
  }
  ~NoTaskCanStart() {
    vexo::detail::SetThreadStarter(previous_);
    for (int i = 0; i < occupied_; ++i) EXPECT_TRUE(release_.Send(Background(), true).ok());
  }

 private:
  vexo::detail::ThreadStarter previous_;
  Channel<bool> release_{0};
  int occupied_ = 0;
};

// The worker limiter and the transfer manager start by registering their
// tick: when that cannot even start, Run fails and the service can be run
// again later.
TEST(ScheduledService, ARegistrationThatCannotStartLeavesTheServiceToBeRunAgain) {
  auto k = kernel::Kernel::New(Background());
  auto pulse = scheduler::Pulse::New();
  ASSERT_FALSE(kernel::AddService(k.get(), scheduler::ServiceKeyPulse, pulse));
  ASSERT_FALSE(pulse->Run(Background(), k.get()));
  const std::pair<std::shared_ptr<kernel::Servicer>, std::string> services[] = {
      {resourceLimiter::New(), resourceLimiter::taskName},
      {transferManager::New(), transferManager::taskName},
  };
  {
    NoTaskCanStart none;
    for (const auto& [service, name] : services) {
      Error err = service->Run(Background(), k.get());
      EXPECT_TRUE(Is(err, ErrTaskNotStarted())) << name << ": " << err.Message();
      EXPECT_EQ(err.Message().rfind("could not register '" + name + "': ", 0), 0u)
          << err.Message();
      EXPECT_EQ(service->State(), kernel::State::kInitialised) << name;
    }
  }
  for (const auto& [service, name] : services) {
    EXPECT_FALSE(service->Run(Background(), k.get())) << name;
    EXPECT_EQ(service->State(), kernel::State::kRunning) << name;
    service->Stop(Background());
  }
  pulse->Stop(Background());
}

}  // namespace
}  // namespace vexo::transfer
