/*
 * Runs the queue inside a real kernel and checks its order, the progress events it publishes, its
 * refusals when not running and its signal. The fixture registers and starts the services, and its
 * destructor stops them. Tests that count log lines create the LogCapture before the fixture, so
 * it is in place before the queue starts.
 */
#include "transfer/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/eventually.h"
#include "transfer/sub_pub.h"
#include "transfer/test_support.h"

namespace vexo::transfer {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<TransferItem> Item(TransferState s = TransferState::Queued) {
  auto item =
      TransferItem::New(Uuid::NewRandom(), TransferDirection::Upload, "/in/a.psd", "resp", {});
  item->SetState(s);
  return item;
}

// A kernel holding one running queue and, optionally, a progress service.
struct Fixture {
  explicit Fixture(bool withSubPub) {
    if (withSubPub) {
      EXPECT_FALSE(kernel::AddService<SubPubi>(k.get(), ServiceKeySubPub, subs));
    }
    EXPECT_FALSE(kernel::AddService<Queuei>(k.get(), ServiceKeyUploadQueue, q));
    // Started only after the services are registered; a queue that has not been run would drop
    // each item the tests add.
    EXPECT_FALSE(k->StartAll(Background()));
  }
  ~Fixture() { k->StopAll(Background()); }

  std::shared_ptr<kernel::Kernel> k = kernel::Kernel::New(Background());
  std::shared_ptr<subPub> subs = subPub::New({.broadcastPause = 0ms});
  std::shared_ptr<QueueSignal> queued = QueueSignal::New();
  std::shared_ptr<queue> q = queue::New(queued);
};

TEST(Queue, FirstInFirstOut) {
  Fixture f(true);
  auto a = Item(), b = Item(), c = Item(TransferState::Paused);
  f.q->Add(Background(), a);
  f.q->Add(Background(), b);
  // A null item is dropped, which the length of 2 below confirms.
  f.q->Add(Background(), nullptr);
  EXPECT_EQ(f.q->Len(), 2);
  EXPECT_EQ(f.q->Next(Background()), a);
  // An item put back goes behind those already waiting.
  f.q->Add(Background(), c);
  // With a popped above, b is the head, so the order is now b, c, a; that c is paused makes no
  // difference.
  f.q->Add(Background(), a);
  EXPECT_EQ(f.q->Next(Background()), b);
  EXPECT_EQ(f.q->Next(Background()), c);
  EXPECT_EQ(f.q->Next(Background()), a);
  EXPECT_EQ(f.q->Next(Background()), nullptr);
  EXPECT_EQ(f.q->Len(), 0);
}

TEST(Queue, AddPublishesEachItemsProgressInQueueOrder) {
  testing::LogCapture logs;
  Fixture f(true);
  // Subscribed before the first Add, so neither event is published while nobody listens.
  auto sub = f.subs->Subscribe(Background());
  ASSERT_TRUE(sub);
  auto first = Item();
  // An item whose final event went out already is still announced when it
  // is queued again.
  auto second = Item(TransferState::Paused);
  second->SetTotalBytes(200);
  second->SetCompletedBytes(50);
  ASSERT_TRUE(second->canSendFinal());
  f.q->Add(Background(), first);
  f.q->Add(Background(), second);

  // One deadline covers both receives, so a missing event fails the test instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto ev1 = sub->Receive(ctx);
  auto ev2 = sub->Receive(ctx);
  cancel();
  ASSERT_TRUE(ev1.ok() && ev2.ok());
  EXPECT_EQ(ev1->ID(), first->ID().String());
  EXPECT_EQ(ev1->State(), static_cast<int32_t>(TransferState::Queued));
  EXPECT_EQ(ev1->Error(), "");
  EXPECT_EQ(ev2->ID(), second->ID().String());
  EXPECT_EQ(ev2->State(), static_cast<int32_t>(TransferState::Paused));
  // 50 of 200 bytes are complete, which is 25 percent.
  EXPECT_EQ(ev2->PercentageComplete(), 25u);

  EXPECT_EQ(logs.Count({"level=info", "adding transfer item", first->ID().String()}), 1);
  EXPECT_EQ(f.q->Next(Background()), first);
  EXPECT_EQ(
      logs.Count({"level=info", "popping transfer item for processing", first->ID().String()}), 1);
}

TEST(Queue, WithoutAProgressServiceItemsAreStillQueued) {
  testing::LogCapture logs;
  Fixture f(false);
  auto a = Item();
  f.q->Add(Background(), a);
  EXPECT_EQ(logs.Count({"level=error", "could not publish item is queued", "error="}), 1);
  EXPECT_EQ(f.q->Next(Background()), a);
}

TEST(Queue, RefusesEverythingUnlessRunning) {
  testing::LogCapture logs;
  // This queue has no signal and is never run, so it shows the refusing state a new queue begins
  // in.
  auto q = queue::New();
  q->Add(Background(), Item());  // before Run: dropped
  EXPECT_EQ(q->Len(), 0);
  EXPECT_EQ(q->Next(Background()), nullptr);

  Fixture f(true);
  auto waiting = Item();
  f.q->Add(Background(), waiting);
  f.q->Stop(Background());
  EXPECT_EQ(f.q->State(), kernel::State::kStopped);
  f.q->Add(Background(), Item());
  // The waiting item is still stored, but a stopped queue reports 0 and gives nothing out.
  EXPECT_EQ(f.q->Len(), 0);
  EXPECT_EQ(f.q->Next(Background()), nullptr);
  // Only the one added while running was logged.
  EXPECT_EQ(logs.Count({"adding transfer item"}), 1);
}

TEST(Queue, EveryItemTakenInWakesTheSignalsWaiters) {
  Fixture f(true);
  const uint64_t before = f.queued->Added();
  f.q->Add(Background(), Item());
  EXPECT_EQ(f.queued->Added(), before + 1);
  // A count read before the item came in: no wait.
  f.queued->WaitPast(Background(), before);

  // A waiter wakes for the next item, and for the end of its context.
  const uint64_t seen = f.queued->Added();
  std::thread forItem([&] { f.queued->WaitPast(Background(), seen); });
  // Adding only once the thread is counted as a waiter proves that the Add wakes it; otherwise the
  // item could arrive first and WaitPast would return without blocking.
  ASSERT_TRUE(Eventually([&] { return f.queued->Waiters() == 1; }));
  f.q->Add(Background(), Item());
  forItem.join();
  EXPECT_EQ(f.queued->Waiters(), 0);
  auto [ctx, cancel] = WithCancel(Background());
  // The Add above brought the count to seen + 1, so this wait starts level with it and only the
  // cancel can end it. The thread holds its own copy of the context.
  std::thread forEnd([&, ctx = ctx] { f.queued->WaitPast(ctx, seen + 1); });
  ASSERT_TRUE(Eventually([&] { return f.queued->Waiters() == 1; }));
  cancel();
  forEnd.join();
  EXPECT_EQ(f.queued->Waiters(), 0);

  // An item the queue refuses is not counted.
  f.q->Stop(Background());
  f.q->Add(Background(), Item());
  // The count still stands where the second accepted item left it.
  EXPECT_EQ(f.queued->Added(), seen + 1);
}

}  // namespace
}  // namespace vexo::transfer
