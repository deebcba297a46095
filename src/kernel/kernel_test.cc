/*
 * Drives the kernel mostly through its typed wrappers, using a fake service that counts its runs
 * and stops and can be told to fail, to block in Stop or to call back into the kernel from Run.
 * Tests that create a kernel also bring it to a stop, because the task started by New holds a
 * reference until the kernel's context ends. Some checks depend on real time, with margins wide
 * enough to tell a timeout from a completed stop.
 */
#include "kernel/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"

namespace vexo::kernel {
namespace {

using namespace std::chrono_literals;

// A failing Run leaves state_ unchanged, so the kernel regards the service as not running and does
// not call Stop on it. The counters and state are atomic because stops run on kernel tasks while
// the test thread reads them.
class FakeService : public Servicer {
 public:
  explicit FakeService(Error run_error = {}) : run_error_(std::move(run_error)) {}
  Error Run(const Context&, Kernel* k) override {
    runs++;
    if (on_run) on_run(k);
    if (run_error_) return run_error_;
    state_ = State::kRunning;
    return {};
  }
  kernel::State State() const override { return state_; }
  void Stop(const Context&) override {
    stops++;
    // Five seconds is well beyond the timeouts used here, 1000 ms and 100 ms, so the kernel gives
    // up first. Until the sleep ends state_ remains kRunning.
    if (block_stop) std::this_thread::sleep_for(5s);
    state_ = State::kStopped;
  }

  std::function<void(Kernel*)> on_run;
  std::atomic<bool> block_stop{false};
  std::atomic<int> runs{0}, stops{0};
  std::atomic<kernel::State> state_{State::kInitialised};

 private:
  Error run_error_;
};

TEST(Kernel, StateText) {
  EXPECT_EQ(StateString(State::kInitialised), "initialised");
  EXPECT_EQ(StateString(State::kRunning), "running");
  EXPECT_EQ(StateString(State::kStopped), "stopped");
  EXPECT_EQ(StateString(static_cast<State>(7)), "unknown");
}

TEST(Kernel, KeysAreComparedByIdentity) {
  auto k = Kernel::New(Background());
  auto a = NewKey<FakeService>("Same");
  auto b = NewKey<FakeService>("Same");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the add
  // succeeded.
  EXPECT_FALSE(AddService(k.get(), a, std::make_shared<FakeService>()));
  EXPECT_FALSE(AddService(k.get(), b, std::make_shared<FakeService>()));
  // A new service object does not help: it is the key that has to be unique.
  EXPECT_EQ(AddService(k.get(), a, std::make_shared<FakeService>()), ErrDuplicateService());
  k->StopAll(Background());
}

TEST(Kernel, LookupErrors) {
  auto k = Kernel::New(Background());
  auto key = NewKey<FakeService>("API");
  auto missing = GetService(k.get(), key);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "could not retrieve service 'API': service cannot be found");
  EXPECT_TRUE(Is(missing.error(), ErrMissingService()));
  EXPECT_EQ(GetService<FakeService>(nullptr, key).error().Message(), "kernel is nil");

  auto svc = std::make_shared<FakeService>();
  ASSERT_FALSE(AddService(k.get(), key, svc));
  auto found = GetService(k.get(), key);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->get(), svc.get());

  // The service was never started, so this only erases it. The get that follows fails on the
  // context check, before the registry is searched, hence no ErrMissingService.
  k->StopAll(Background());
  auto after = GetService(k.get(), key);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "kernel context has been cancelled: context canceled");
  EXPECT_FALSE(Is(after.error(), ErrMissingService()));
  EXPECT_EQ(k->State(), State::kStopped);
  // Even an unused key is refused once the context is cancelled.
  EXPECT_TRUE(AddService(k.get(), NewKey<FakeService>("late"), svc));
}

TEST(Kernel, StartAllSkipsRunningAndAllowsLookupsFromRun) {
  auto k = Kernel::New(Background());
  auto ka = NewKey<FakeService>("A");
  auto kb = NewKey<FakeService>("B");
  auto a = std::make_shared<FakeService>();
  auto b = std::make_shared<FakeService>();
  // Set by hand so that StartAll finds A already running: its Run is skipped, yet StopAll still
  // stops it.
  a->state_ = State::kRunning;
  std::atomic<bool> looked_up{false};
  // Called on the thread that holds the registry lock inside StartAll, so this exercises the
  // lookup path that takes no lock.
  b->on_run = [&](Kernel* kk) { looked_up = GetService(kk, ka).ok(); };
  ASSERT_FALSE(AddService(k.get(), ka, a));
  ASSERT_FALSE(AddService(k.get(), kb, b));
  ASSERT_FALSE(k->StartAll(Background()));
  EXPECT_EQ(a->runs, 0);
  EXPECT_EQ(b->runs, 1);
  EXPECT_TRUE(looked_up);
  EXPECT_EQ(k->State(), State::kRunning);
  k->StopAll(Background());
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(b->stops, 1);
}

TEST(Kernel, FailedStartStopsEverythingAndEmptiesRegistry) {
  auto k = Kernel::New(Background());
  auto good = std::make_shared<FakeService>();
  auto bad = std::make_shared<FakeService>(Error::New("no port"));
  auto kg = NewKey<FakeService>("good");
  auto kbad = NewKey<FakeService>("bad");
  ASSERT_FALSE(AddService(k.get(), kg, good));
  ASSERT_FALSE(AddService(k.get(), kbad, bad));
  Error err = k->StartAll(Background());
  EXPECT_EQ(err.Message(), "no port");
  EXPECT_EQ(k->State(), State::kStopped);
  EXPECT_TRUE(k->ctx().Done());
  // Start order follows key addresses, so good either ran before bad failed, giving 1 and 1, or
  // was not reached, giving 0 and 0. Comparing the counts holds for both orders.
  EXPECT_EQ(good->stops, good->runs.load());  // stopped only if it had started
}

TEST(Kernel, BlockingStopIsBoundedByTheTimeout) {
  auto k = Kernel::New(Background());
  auto slow = std::make_shared<FakeService>();
  slow->block_stop = true;
  auto quick = std::make_shared<FakeService>();
  auto key = NewKey<FakeService>("slow");
  ASSERT_FALSE(AddService(k.get(), key, slow));
  ASSERT_FALSE(AddService(k.get(), NewKey<FakeService>("quick"), quick));
  ASSERT_FALSE(k->StartAll(Background()));
  auto t0 = Clock::now();
  k->StopAll(Background());
  auto took = Clock::now() - t0;
  // The default timeout of 1000 ms applies. The lower bound shows that StopAll waited for the slow
  // service, and the upper one, below the 5 s sleep, that it did not wait for Stop to finish.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(quick->stops, 1);
}

TEST(Kernel, StopServiceResults) {
  auto k = Kernel::New(Background());
  k->SetTimeout(100ms);
  auto slow = std::make_shared<FakeService>();
  slow->block_stop = true;
  auto key = NewKey<FakeService>("slow");
  auto idle_key = NewKey<FakeService>("idle");
  ASSERT_FALSE(AddAndStartService(k.get(), key, slow));
  ASSERT_FALSE(AddService(k.get(), idle_key, std::make_shared<FakeService>()));
  EXPECT_EQ(StopService(Background(), k.get(), key), ErrShutdownTimedout());
  EXPECT_EQ(StopService(Background(), k.get(), idle_key), ErrNotRunning());
  EXPECT_EQ(StopService(Background(), k.get(), key), ErrMissingService());  // removed anyway
  // slow is still asleep in its first Stop and reports kRunning, so the add succeeds and only the
  // start is refused. The entry stays, and the StopAll below times out on it after another 100 ms.
  EXPECT_EQ(AddAndStartService(k.get(), NewKey<FakeService>("x"), slow), ErrAlreadyStarted());
  k->StopAll(Background());
}

TEST(Kernel, ParentEndStopsServices) {
  auto [parent, cancel] = WithCancel(Background());
  auto k = Kernel::New(parent);
  auto svc = std::make_shared<FakeService>();
  ASSERT_FALSE(AddAndStartService(k.get(), NewKey<FakeService>("s"), svc));
  cancel();
  // The stop runs on the kernel's own task after cancel returns, so the test polls, for 300 times
  // 10 ms or about 3 s at most.
  for (int i = 0; i < 300 && k->State() != State::kStopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(k->State(), State::kStopped);
  EXPECT_EQ(svc->stops, 1);
}

class FuncTask : public Tasker {
 public:
  explicit FuncTask(std::function<Error(const Context&)> f) : f_(std::move(f)) {}
  std::string Name() const override { return "func"; }
  Error Run(const Context& c, Kernel*) override { return f_(c); }

 private:
  std::function<Error(const Context&)> f_;
};

TEST(Kernel, RunTaskReturnsResultOrCancellation) {
  auto k = Kernel::New(Background());
  EXPECT_EQ(k->RunTask(std::make_shared<FuncTask>([](const Context&) { return Error::New("x"); }))
                .Message(),
            "x");
  // Cancels the kernel from another thread, since the test thread is blocked in RunTask below.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    k->StopAll(Background());
  });
  Error e = k->RunTask(std::make_shared<FuncTask>([](const Context& c) {
    c.Wait();
    // The delay gives RunTask time to notice the cancellation before "late" is sent, so the error
    // that comes back is the context's.
    std::this_thread::sleep_for(20ms);
    return Error::New("late");
  }));
  stopper.join();
  EXPECT_EQ(e, ErrCanceled());
}

}  // namespace
}  // namespace vexo::kernel
