/*
 * Checks the throttle alone, with time points passed in so that nothing sleeps, and then the
 * publish/subscribe service with its real tasks. Publish only hands an event over; another task
 * broadcasts it to the subscriptions later. The service tests therefore wait through ReceiveN or
 * Pending before they check a result or stop the service. The fixture builds a service that is not
 * yet running, and each of its tests calls Run itself.
 */
#include "transfer/sub_pub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vexo::transfer {
namespace {

using namespace std::chrono_literals;

// Only id, state and percentage vary; the other values are fixed, so events differ in nothing else
// but these.
TransferItemProgress Event(const Uuid& id, TransferState s, uint8_t pct = 0) {
  return TransferItemProgress(s, pct, id, "/f", {}, "r");
}

TEST(ProgressThrottle, SameStateAtMostEvery250ms) {
  progressThrottle t;
  const Uuid id = Uuid::NewRandom();
  const auto t0 = Clock::now();
  std::vector<int> sentAt;
  // Steps of 25 ms land exactly on 250, which shows that the limit is inclusive: 225 ms after the
  // first event is held back, 250 ms passes.
  for (int ms = 0; ms < 1000; ms += 25) {
    if (t.shouldSend(Event(id, TransferState::Processing), t0 + std::chrono::milliseconds(ms))) {
      sentAt.push_back(ms);
    }
  }
  EXPECT_EQ(sentAt, (std::vector<int>{0, 250, 500, 750}));
}

TEST(ProgressThrottle, EveryStateChangePasses) {
  progressThrottle t;
  const Uuid id = Uuid::NewRandom();
  const auto t0 = Clock::now();
  // Queued and Processing both occur twice, but never side by side: an event is compared with the
  // last state sent, not with all states seen so far.
  const TransferState seq[] = {TransferState::Queued,     TransferState::Processing,
                               TransferState::Paused,     TransferState::Queued,
                               TransferState::Processing, TransferState::Complete};
  int ms = 0;
  // The events go out at 0 to 5 ms, so Complete is sent at 5 ms and its next repeat is due at 255
  // ms.
  for (TransferState s : seq) EXPECT_TRUE(t.shouldSend(Event(id, s), t0 + 1ms * ms++)) << String(s);
  // A dropped same-state event does not reset the clock of the last one sent.
  EXPECT_FALSE(t.shouldSend(Event(id, TransferState::Complete), t0 + 100ms));
  // 254 - 5 = 249 ms, one short of the interval. Had the drop at 100 ms reset the clock, the check
  // at 255 ms would fail.
  EXPECT_FALSE(t.shouldSend(Event(id, TransferState::Complete), t0 + 254ms));
  EXPECT_TRUE(t.shouldSend(Event(id, TransferState::Complete), t0 + 255ms));
}

TEST(ProgressThrottle, TransfersAreIndependentAndSweptAfterASecond) {
  progressThrottle t;
  const Uuid a = Uuid::NewRandom(), b = Uuid::NewRandom();
  const auto t0 = Clock::now();
  EXPECT_TRUE(t.shouldSend(Event(a, TransferState::Processing), t0));
  EXPECT_FALSE(t.shouldSend(Event(a, TransferState::Processing), t0 + 10ms));
  EXPECT_TRUE(t.shouldSend(Event(b, TransferState::Processing), t0 + 10ms));
  // b was last sent at 10 ms, so 190 ms have passed, whatever happened to a.
  EXPECT_FALSE(t.shouldSend(Event(b, TransferState::Processing), t0 + 200ms));
  EXPECT_EQ(t.Len(), 2u);

  t.sweep(t0 + 999ms);  // neither is a second old
  EXPECT_EQ(t.Len(), 2u);
  // b was sent at 10 ms and is 990 ms old here, so it stays.
  t.sweep(t0 + 1000ms);  // a's entry is
  EXPECT_EQ(t.Len(), 1u);
  // Forgotten, so a same-state event counts as a first one again.
  EXPECT_TRUE(t.shouldSend(Event(a, TransferState::Processing), t0 + 1001ms));
}

// Every event the subscription holds right now.
std::vector<TransferItemProgress> Drain(Subscription& s) {
  // TryReceive does not wait, so an event still on its way to the subscription is not counted.
  std::vector<TransferItemProgress> out;
  while (auto ev = s.TryReceive()) out.push_back(*ev);
  return out;
}

// Waits until the subscription has received n events in all.
std::vector<TransferItemProgress> ReceiveN(Subscription& s, size_t n) {
  // One deadline covers all n events, not 10 s for each.
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  std::vector<TransferItemProgress> out;
  while (out.size() < n) {
    auto ev = s.Receive(ctx);
    // A timeout or a closed subscription gives a short result instead of a hang, so callers must
    // check the size.
    if (!ev.ok()) break;
    out.push_back(*ev);
  }
  cancel();
  return out;
}

class SubPubTest : public ::testing::Test {
 protected:
  // 0ms replaces the default pause after each broadcast, so these tests are not slowed by it.
  void SetUp() override { sp_ = subPub::New(subPub::Options{0ms}); }
  // Some tests have already stopped the service, so a second Stop has to be harmless.
  void TearDown() override { sp_->Stop(Background()); }
  std::shared_ptr<subPub> sp_;
};

TEST_F(SubPubTest, NotRunningRefusesAndDrops) {
  EXPECT_EQ(sp_->Subscribe(Background()), nullptr);
  sp_->Publish(Background(), Event(Uuid::NewRandom(), TransferState::Queued));  // dropped
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that Run succeeded.
  ASSERT_FALSE(sp_->Run(Background(), nullptr));
  ASSERT_FALSE(sp_->Run(Background(), nullptr));  // a second start changes nothing
  EXPECT_EQ(sp_->State(), kernel::State::kRunning);
  auto sub = sp_->Subscribe(Background());
  ASSERT_NE(sub, nullptr);
  const Uuid id = Uuid::NewRandom();
  // Processing differs from the early event's Queued, so the state alone shows which of the two
  // arrived.
  sp_->Publish(Background(), Event(id, TransferState::Processing));
  auto got = ReceiveN(*sub, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].StateValue(), TransferState::Processing);  // the early event never arrives

  sp_->Stop(Background());
  EXPECT_EQ(sp_->State(), kernel::State::kStopped);
  EXPECT_EQ(sp_->Subscribe(Background()), nullptr);
}

TEST_F(SubPubTest, StateChangesReachEverySubscriberInOrder) {
  ASSERT_FALSE(sp_->Run(Background(), nullptr));
  auto s1 = sp_->Subscribe(Background());
  auto s2 = sp_->Subscribe(Background());
  const Uuid id = Uuid::NewRandom();
  for (TransferState s : {TransferState::Queued, TransferState::Processing}) {
    sp_->Publish(Background(), Event(id, s));
  }
  for (int pct = 1; pct <= 20; ++pct) {
    sp_->Publish(Background(), Event(id, TransferState::Processing, pct));  // throttled
  }
  // The state change lets this event pass although Processing was sent just before; of 23
  // published events, 3 arrive.
  sp_->Publish(Background(), Event(id, TransferState::Complete, 100));
  for (auto* s : {s1.get(), s2.get()}) {
    auto got = ReceiveN(*s, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].StateValue(), TransferState::Queued);
    EXPECT_EQ(got[1].StateValue(), TransferState::Processing);
    EXPECT_EQ(got[2].StateValue(), TransferState::Complete);
    EXPECT_EQ(got[2].PercentageComplete(), 100u);
  }
}

TEST_F(SubPubTest, SilentSubscriberHoldsNobodyUp) {
  ASSERT_FALSE(sp_->Run(Background(), nullptr));
  auto silent = sp_->Subscribe(Background());
  auto reader = sp_->Subscribe(Background());
  // Distinct transfers, so the throttle lets every event through; batches
  // small enough that the reading subscriber keeps up.
  const size_t total = 3 * subPub::subscriberCapacity;
  size_t received = 0;
  // The division drops a remainder, so the totals below match only while three times the capacity
  // is a multiple of 64.
  for (size_t batch = 0; batch < total / 64; ++batch) {
    for (int i = 0; i < 64; ++i) {
      sp_->Publish(Background(), Event(Uuid::NewRandom(), TransferState::Queued));
    }
    // Reading each batch before publishing the next keeps the reader's backlog at 64 events or
    // fewer.
    received += ReceiveN(*reader, 64).size();
  }
  EXPECT_EQ(received, total);
  // The silent subscription filled up after the first third of the events; the later ones were
  // dropped for it alone.
  EXPECT_EQ(Drain(*silent).size(), subPub::subscriberCapacity);
}

TEST_F(SubPubTest, SubscriptionEndsWithItsHandleOrContext) {
  ASSERT_FALSE(sp_->Run(Background(), nullptr));
  {
    // The handle is the subscription's lifetime: leaving this scope unsubscribes, with no explicit
    // call.
    auto sub = sp_->Subscribe(Background());
    EXPECT_EQ(sp_->Subscribers(), 1u);
  }
  EXPECT_EQ(sp_->Subscribers(), 0u);

  auto [ctx, cancel] = WithCancel(Background());
  auto sub = sp_->Subscribe(ctx);
  sp_->Publish(Background(), Event(Uuid::NewRandom(), TransferState::Queued));
  ASSERT_EQ(ReceiveN(*sub, 1).size(), 1u);
  // This event must be queued before the cancel, or it could miss the subscription; hence the wait
  // on Pending.
  sp_->Publish(Background(), Event(Uuid::NewRandom(), TransferState::Queued));
  while (sub->Pending() == 0) std::this_thread::yield();
  cancel();
  // Checked with no wait, so the release must be complete when cancel() returns.
  EXPECT_EQ(sp_->Subscribers(), 0u);
  EXPECT_TRUE(sub->Receive(Background()).ok());  // what was queued can still be read
  // Background() does not end, so the error can only come from the subscription itself.
  auto end = sub->Receive(Background());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), ErrChannelClosed());

  auto [done, cancelDone] = WithCancel(Background());
  cancelDone();
  auto late = sp_->Subscribe(done);  // already ended: released at once
  // An ended context still yields a handle, though a closed one; nullptr is kept for a service
  // that is not running.
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(sp_->Subscribers(), 0u);
  EXPECT_EQ(late->Receive(Background()).error(), ErrChannelClosed());
}

TEST_F(SubPubTest, StopEndsOpenSubscriptionsAfterTheirPendingEvents) {
  ASSERT_FALSE(sp_->Run(Background(), nullptr));
  auto sub = sp_->Subscribe(Background());
  sp_->Publish(Background(), Event(Uuid::NewRandom(), TransferState::Queued));
  // Both events must have reached the subscription before Stop, since those still in the inbox
  // might not be delivered.
  sp_->Publish(Background(), Event(Uuid::NewRandom(), TransferState::Queued));
  while (sub->Pending() < 2) std::this_thread::yield();
  sp_->Stop(Background());
  EXPECT_EQ(sp_->Subscribers(), 0u);
  EXPECT_TRUE(sub->Receive(Background()).ok());
  EXPECT_TRUE(sub->Receive(Background()).ok());
  EXPECT_EQ(sub->Receive(Background()).error(), ErrChannelClosed());
  sp_->Publish(Background(), Event(Uuid::NewRandom(), TransferState::Queued));  // dropped
  EXPECT_EQ(sub->Pending(), 0u);
}

TEST(SubPubConcurrency, PublishersNeverWaitWhileSubscribersComeAndGo) {
  // The default pause after each broadcast keeps the publishing task slower
  // than the publishers, so the inbox fills and further events are dropped.
  auto sp = subPub::New();
  ASSERT_FALSE(sp->Run(Background(), nullptr));
  auto silent = sp->Subscribe(Background());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&] {
      const Uuid id = Uuid::NewRandom();
      // Three publishers send twice the inbox capacity each, six times what it can hold.
      for (int i = 0; i < 2 * static_cast<int>(subPub::inboxCapacity); ++i) {
        // Successive events of the shared id differ in state, so the throttle alone would not thin
        // them out: i = 6 gives state 0, 7 takes a new id, 8 gives state 2.
        sp->Publish(Background(),
                    Event(i % 7 == 0 ? Uuid::NewRandom() : id, static_cast<TransferState>(i % 6)));
      }
    });
  }
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto [ctx, cancel] = WithTimeout(Background(), 5ms);
        auto sub = sp->Subscribe(ctx);
        if (sub == nullptr) return;  // stopped
        // Ends when the 5 ms run out or the service closes the subscription; the next round then
        // subscribes anew.
        while (sub->Receive(ctx).ok()) {
        }
        cancel();
      }
    });
  }
  for (int p = 0; p < 3; ++p) threads[p].join();  // publishers finished without waiting
  // Stop comes before the flag is set, so it meets subscribers that are still joining and leaving.
  sp->Stop(Background());
  stop = true;
  // Threads 3 and 4 are the subscribers. They use sp and stop by reference, so they must end
  // before this scope does.
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(sp->Subscribers(), 0u);
  EXPECT_LE(silent->Pending(), subPub::subscriberCapacity);
  // Ends only because Stop closed the subscription; on an open one, Receive would wait here once
  // the queue was empty.
  while (silent->Receive(Background()).ok()) {
  }
}

TEST(SubPubKernel, FoundByKeyAndStoppedWithTheKernel) {
  auto k = kernel::Kernel::New(Background());
  std::shared_ptr<SubPubi> svc = subPub::New();
  ASSERT_FALSE(kernel::AddService(k.get(), ServiceKeySubPub, svc));
  ASSERT_FALSE(k->StartAll(Background()));
  auto found = kernel::GetService(k.get(), ServiceKeySubPub);
  ASSERT_TRUE(found.ok());
  auto sub = (*found)->Subscribe(Background());
  ASSERT_NE(sub, nullptr);
  // The test never calls Run or Stop on the service, so both state changes come from the kernel.
  k->StopAll(Background());
  EXPECT_EQ(svc->State(), kernel::State::kStopped);
  EXPECT_EQ(sub->Receive(Background()).error(), ErrChannelClosed());
}

}  // namespace
}  // namespace vexo::transfer
