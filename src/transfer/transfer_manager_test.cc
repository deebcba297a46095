/*
 * Runs the manager in two ways: against a whole Engine of queues, limiter and worker, and alone
 * with a bare kernel where only the registry and the requests matter. A manager is run with a live
 * context when its own ticks should move items, or with an ended one when the test calls runItems
 * itself. Either way Run comes before any request, since a manager that is not running refuses
 * them silently. Runs happen on tasks of their own, so what they cause is polled with Eventually,
 * while what runItems does itself is checked at once.
 */
#include "transfer/transfer_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "transfer/scheduling_test_support.h"
#include "transfer/test_support.h"

namespace vexo::transfer {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::Eventually;
using testing::Plan;
constexpr auto Upload = TransferDirection::Upload;
constexpr auto Download = TransferDirection::Download;

// Makes an upload under a fresh random id, so two of them never replace each other in the
// registry. It sits in no queue and is unknown to a manager until addTransfer. The response id
// serves as a group name for the filter test.
std::shared_ptr<TransferItem> Item(TransferState s, std::string responseID = "r") {
  auto item = TransferItem::New(Uuid::NewRandom(), Upload, "/f", std::move(responseID), {});
  item->SetState(s);
  return item;
}

// A context that has already ended: a manager run with it never registers
// its tick, so a test can drive the ticks itself.
Context Ended() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx;
}

// Meant for polling: false only says to look again. A finished state is set before the run leaves
// the manager's list, so tests that count slots afterwards also wait for Running() to reach 0.
bool AllFinished(const std::vector<std::shared_ptr<TransferItem>>& items) {
  for (const auto& it : items) {
    if (!IsFinished(it->State())) return false;
  }
  return true;
}

// The held runs keep their slots, which makes the counts exact. Starting from three items each
// way, three ticks leave uploads and downloads at 2 and 2, then 1 and 2, then 1 and 2 again, while
// the slots in use go 2, 3, 3.
TEST(TransferManager, EachTickTakesOneUploadThenOneDownloadWhileSlotsLast) {
  // Three slots, the manager's ticks driven by hand.
  Engine e({.workersPerServer = 3, .withManager = false});
  ASSERT_TRUE(e.WaitForMaximum(3));
  // An Error is true when something failed, so ASSERT_FALSE asks for success. Run is needed even
  // though the ticks are driven by hand, because runNext finds the queues, limiter and worker
  // through the kernel given here.
  ASSERT_FALSE(e.manager->Run(Ended(), e.k.get()));
  std::vector<std::shared_ptr<TransferItem>> ups, downs;
  for (int i = 0; i < 3; ++i) {
    ups.push_back(e.Submit(Upload, {.holdRuns = 1}));
    downs.push_back(e.Submit(Download, {.holdRuns = 1}));
  }

  // Only the address matters, as a context key that nothing else can share.
  static const int valueKey = 0;
  auto [tick, endTick] = WithCancel(WithValue(Background(), &valueKey, std::string("tick")));
  e.manager->runItems(tick);
  // Ends the tick's context while its two runs are still held, so the later check that a run is
  // not Done shows that the cancellation did not reach it.
  endTick();
  EXPECT_EQ(e.up->Len(), 2);
  EXPECT_EQ(e.down->Len(), 2);
  EXPECT_EQ(e.limiter->CurrentWorkers(), 2);

  // One slot left: the upload comes first and the download waits.
  e.manager->runItems(Background());
  EXPECT_EQ(e.up->Len(), 1);
  EXPECT_EQ(e.down->Len(), 2);
  EXPECT_EQ(e.limiter->CurrentWorkers(), 3);

  // No slot: nothing leaves the queues.
  e.manager->runItems(Background());
  EXPECT_EQ(e.up->Len(), 1);
  EXPECT_EQ(e.down->Len(), 2);
  EXPECT_EQ(e.limiter->CurrentWorkers(), 3);

  // Each start is recorded on the run's own task, which may lag behind runItems. Running() needs
  // no such wait, as startRun lists the item before it starts the task.
  ASSERT_TRUE(Eventually([&] { return e.worker->Starts().size() == 3; }));
  EXPECT_EQ(e.manager->Running(), 3);
  std::vector<Uuid> started;
  for (const auto& s : e.worker->Starts()) started.push_back(s.id);
  // The three tasks may record their starts in any order, so both lists are sorted before they are
  // compared.
  std::sort(started.begin(), started.end());
  std::vector<Uuid> want = {ups[0]->ID(), ups[1]->ID(), downs[0]->ID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(started, want);

  // A run keeps the tick's values but outlives it; its context ends with it.
  const Context run = e.worker->RunContext(ups[0]->ID());
  const std::any* v = run.Value(&valueKey);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*v), "tick");
  EXPECT_FALSE(run.Done());

  // A run that ends hands its slot to the next item of its direction at
  // once, with no tick.
  e.manager->CancelTransfer(Background(), ups[0]->ID());
  EXPECT_TRUE(Eventually([&] { return run.Done(); }));
  ASSERT_TRUE(Eventually([&] { return e.up->Len() == 0; }));
  // The ended run looks only at the queue of its own direction, so the downloads stay at 2. The
  // slot count can be read right away too: the slot is taken before the item leaves the upload
  // queue, so a length of 0 means it is in use again.
  EXPECT_EQ(e.down->Len(), 2);
  EXPECT_EQ(e.limiter->CurrentWorkers(), 3);
  EXPECT_TRUE(Eventually([&] { return e.worker->Starts().size() == 4; }));
}

TEST(TransferManager, NothingLeavesAQueueWhileTheWorkerIsMissing) {
  Engine e({.withManager = false});
  ASSERT_TRUE(e.WaitForMaximum(1));
  ASSERT_FALSE(e.manager->Run(Ended(), e.k.get()));
  // Without a queued item runNext would return at the empty queue and never get as far as looking
  // for the worker.
  e.Submit(Upload);
  ASSERT_FALSE(kernel::StopService(Background(), e.k.get(), ServiceKeyTransferWorker));
  e.manager->runItems(Background());
  EXPECT_EQ(e.up->Len(), 1);
  // The worker is looked up before a slot is taken, so there is no slot to give back here.
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
}

TEST(TransferManager, NoTransferStartsBeforeTheLimitIsKnownOrWithoutServers) {
  {
    // The first computation comes one period after start.
    Engine e({.limiterPeriod = 400ms});
    // Submitted before the first limit exists. The look after 100 ms falls well inside the 400 ms
    // period, and the same item must then complete without being submitted again.
    auto item = e.Submit(Upload);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(item->State(), TransferState::Queued);
    EXPECT_TRUE(e.worker->Starts().empty());
    EXPECT_TRUE(Eventually([&] { return item->State() == TransferState::Complete; }));
  }
  {
    Engine e({.servers = 0});
    auto item = e.Submit(Upload);
    std::this_thread::sleep_for(200ms);  // ten limiter periods
    EXPECT_EQ(e.limiter->MaxWorkers(), 0);
    EXPECT_EQ(item->State(), TransferState::Queued);
    EXPECT_TRUE(e.worker->Starts().empty());
  }
}

TEST(TransferManager, WithNothingQueuedTheTickWaitsForTheNextItem) {
  Engine e({});
  ASSERT_TRUE(e.WaitForMaximum(1));
  // One waiter means the tick has found both queues empty and is blocked in WaitPast.
  ASSERT_TRUE(Eventually([&] { return e.queued->Waiters() == 1; }));
  // One round for each direction, because an item in either queue has to wake the same wait.
  for (int round = 0; round < 2; ++round) {
    auto item = e.Submit(round == 0 ? Upload : Download);
    EXPECT_TRUE(Eventually([&] { return item->State() == TransferState::Complete; }));
    // Idle again: the tick goes back to waiting.
    EXPECT_TRUE(Eventually([&] { return e.queued->Waiters() == 1; }));
  }
  // A paused item keeps cycling through its queue: each time it is put
  // back, the tick takes it again.
  auto paused = e.Submit(Upload, {.holdRuns = 1});
  ASSERT_TRUE(Eventually([&] { return e.worker->Active() == 1; }));
  e.manager->PauseTransfer(Background(), paused->ID());
  // The two items above account for one start each and the first run of this one for a third, so
  // six starts mean it was taken from its queue at least three more times while paused.
  EXPECT_TRUE(Eventually([&] { return e.worker->Starts().size() >= 6; }));
  e.manager->ResumeTransfer(Background(), paused->ID());
  EXPECT_TRUE(Eventually([&] { return paused->State() == TransferState::Complete; }));
  // Stopping the manager ends the wait.
  ASSERT_TRUE(Eventually([&] { return e.queued->Waiters() == 1; }));
  e.manager->Stop(Background());
  EXPECT_TRUE(Eventually([&] { return e.queued->Waiters() == 0; }));
}

TEST(TransferManager, ALimitOfOneRunsTransfersOneAtATimeInQueueOrder) {
  Engine e({.servers = 1});
  std::vector<std::shared_ptr<TransferItem>> items;
  for (int i = 0; i < 4; ++i) {
    items.push_back(e.Submit(Upload));
    items.push_back(e.Submit(Download));
  }
  ASSERT_TRUE(Eventually([&] { return AllFinished(items); }));
  EXPECT_EQ(e.worker->MaxActive(), 1);
  // The last item turns finished a little before its run is taken off the list. Its slot is back
  // by the time it is, so the slot count below needs no polling.
  ASSERT_TRUE(Eventually([&] { return e.manager->Running() == 0; }));
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
  EXPECT_EQ(e.manager->Len(), 0);

  // Within a direction, first in, first out.
  std::vector<Uuid> ups, downs, wantUps, wantDowns;
  // Order is compared within a direction only: a run that ends passes its slot to its own
  // direction first, so uploads and downloads need not alternate as they were submitted. Comparing
  // whole lists also catches an item started twice.
  for (const auto& s : e.worker->Starts()) (s.direction == Upload ? ups : downs).push_back(s.id);
  for (const auto& it : items)
    (it->Direction() == Upload ? wantUps : wantDowns).push_back(it->ID());
  EXPECT_EQ(ups, wantUps);
  EXPECT_EQ(downs, wantDowns);
}

TEST(TransferManager, EverySlotComesBackWhateverTheOutcome) {
  Engine e({.servers = 1, .workersPerServer = 3});
  ASSERT_TRUE(e.WaitForMaximum(3));
  std::vector<std::shared_ptr<TransferItem>> items;
  for (int round = 0; round < 3; ++round) {
    items.push_back(e.Submit(Upload, {.chunks = 2}));
    // This run gives its slot back before it returns, so the slot must not be returned a second
    // time when the run's argument is destroyed.
    items.push_back(e.Submit(Upload, {.chunks = 4, .releaseEarly = true}));
    items.push_back(e.Submit(Download, {.outcome = Plan::kError}));
    items.push_back(e.Submit(Download, {.chunks = 3}));
  }
  auto toCancel = e.Submit(Upload, {.holdRuns = 1});
  auto toPause = e.Submit(Download, {.holdRuns = 1});
  auto cancelQueued = e.Submit(Download);
  e.manager->CancelTransfer(Background(), cancelQueued->ID());
  items.push_back(cancelQueued);

  // Both must be running first, so that the cancel and the pause reach runs in progress rather
  // than items in a queue.
  ASSERT_TRUE(Eventually([&] {
    return toCancel->State() == TransferState::Processing &&
           toPause->State() == TransferState::Processing;
  }));
  e.manager->CancelTransfer(Background(), toCancel->ID());
  e.manager->PauseTransfer(Background(), toPause->ID());
  items.push_back(toCancel);
  // Let the paused item cycle through its queue a few times, then resume it.
  ASSERT_TRUE(Eventually([&] {
    // Counts only the starts at which the item was already Paused. Its first start, before the
    // pause, adds 0, so n reaches 3 after three further passes through the queue.
    int n = 0;
    for (const auto& s : e.worker->Starts()) {
      n += s.id == toPause->ID() && s.state == TransferState::Paused;
    }
    return n >= 3;
  }));
  e.manager->ResumeTransfer(Background(), toPause->ID());
  items.push_back(toPause);

  ASSERT_TRUE(Eventually([&] { return AllFinished(items); }));
  ASSERT_TRUE(Eventually([&] { return e.manager->Running() == 0; }));
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
  EXPECT_LE(e.worker->MaxActive(), 3);
  EXPECT_EQ(toCancel->State(), TransferState::Cancelled);
  EXPECT_EQ(toPause->State(), TransferState::Complete);
}

TEST(TransferManager, AQueuedItemCancelledIsOnlyToldToItsServer) {
  Engine e({.servers = 1});
  auto running = e.Submit(Upload, {.holdRuns = 1});
  ASSERT_TRUE(Eventually([&] { return running->State() == TransferState::Processing; }));
  auto waiting = e.Submit(Upload);
  e.manager->CancelTransfer(Background(), waiting->ID());
  // The order of the two cancels matters. The held run has the only slot, and ending it hands that
  // slot straight to the next upload; cancelled second, the waiting item could be started while
  // still Queued.
  e.manager->CancelTransfer(Background(), running->ID());

  ASSERT_TRUE(Eventually([&] { return e.manager->Len() == 0 && e.manager->Running() == 0; }));
  EXPECT_FALSE(e.worker->Processed(waiting->ID()));
  EXPECT_EQ(waiting->State(), TransferState::Cancelled);
  int runsOfWaiting = 0;
  for (const auto& s : e.worker->Starts()) {
    if (s.id != waiting->ID()) continue;
    ++runsOfWaiting;
    // The state recorded at the start shows that the single run began with the item already
    // cancelled.
    EXPECT_EQ(s.state, TransferState::Cancelled);
  }
  EXPECT_EQ(runsOfWaiting, 1);
  EXPECT_EQ(e.up->Len(), 0);
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
}

TEST(TransferManager, RequestsChangeStateAsTheRulesSay) {
  struct Case {
    TransferState from;
    TransferState afterPause, afterResume, afterCancel;
  };
  using S = TransferState;
  const Case cases[] = {
      {S::Queued, S::Paused, S::Queued, S::Cancelled},
      // A resume of what runs, or of what failed, would leave it Queued in
      // no queue, waiting for good.
      {S::Processing, S::Paused, S::Processing, S::Cancelled},
      {S::Paused, S::Paused, S::Queued, S::Cancelled},
      {S::Errored, S::Errored, S::Errored, S::Cancelled},
      {S::Complete, S::Complete, S::Complete, S::Complete},
      {S::Cancelled, S::Cancelled, S::Cancelled, S::Cancelled},
  };
  testing::LogCapture logs;
  auto k = kernel::Kernel::New(Background());
  auto m = transferManager::New();
  ASSERT_FALSE(m->Run(Ended(), k.get()));
  for (const auto& c : cases) {
    const std::string from = String(c.from);
    // Three items for each starting state, since a request changes the item it is applied to and
    // the next one would start from the wrong state.
    auto pause = Item(c.from), resume = Item(c.from), cancel = Item(c.from);
    for (const auto& it : {pause, resume, cancel}) m->addTransfer(it);
    m->PauseTransfer(Background(), pause->ID());
    m->ResumeTransfer(Background(), resume->ID());
    m->CancelTransfer(Background(), cancel->ID());
    EXPECT_EQ(pause->State(), c.afterPause) << from;
    EXPECT_EQ(resume->State(), c.afterResume) << from;
    EXPECT_EQ(cancel->State(), c.afterCancel) << from;
  }
  auto last = Item(S::Queued);
  m->addTransfer(last);
  for (const char* msg : {"pausing transfer", "resuming transfer", "cancelling transfer"}) {
    // Six rows with one request of each kind make 6 lines per message, including rows where the
    // state stays as it was, because the request is logged before the item is looked up. The count
    // comes before the unknown ids below, which would add to it.
    EXPECT_EQ(logs.Count({msg, "level=debug", "TransferID="}), 6) << msg;
  }

  // An unknown id changes nothing and fails nowhere.
  m->CancelTransfer(Background(), Uuid::NewRandom());
  m->ResumeTransfer(Background(), Uuid());
  EXPECT_EQ(last->State(), S::Queued);

  // Once stopped, requests are refused silently.
  m->Stop(Background());
  m->PauseTransfer(Background(), last->ID());
  // CancelAll has no check of its own; it is refused because it goes through CancelTransfer for
  // each item.
  m->CancelAll(Background());
  EXPECT_EQ(last->State(), S::Queued);
  k->StopAll(Background());
}

TEST(TransferManager, RegistryReplacesByIdAndIgnoresNull) {
  // Never run: adding, deleting and counting do not depend on the manager's state, unlike the
  // requests.
  auto m = transferManager::New();
  auto a = Item(TransferState::Queued);
  m->addTransfer(a);
  m->addTransfer(a);
  m->addTransfer(nullptr);
  m->deleteTransfer(nullptr);
  EXPECT_EQ(m->Len(), 1);
  m->addTransfer(Item(TransferState::Queued));
  EXPECT_EQ(m->Len(), 2);
  m->deleteTransfer(a.get());
  // The second delete finds no such id and changes nothing, so the other item remains and the
  // count is 1.
  m->deleteTransfer(a.get());
  EXPECT_EQ(m->Len(), 1);
}

TEST(TransferManager, CancelByFilterAndCancelAll) {
  auto k = kernel::Kernel::New(Background());
  auto m = transferManager::New();
  ASSERT_FALSE(m->Run(Ended(), k.get()));
  auto g1q = Item(TransferState::Queued, "g1");
  auto g1p = Item(TransferState::Processing, "g1");
  auto g2 = Item(TransferState::Paused, "g2");
  auto done = Item(TransferState::Complete, "g1");
  for (const auto& it : {g1q, g1p, g2, done}) m->addTransfer(it);

  // A null filter selects nothing, rather than everything.
  m->CancelByFilter(Background(), nullptr);
  EXPECT_EQ(g1q->State(), TransferState::Queued);

  // The finished item matches the filter too, but a Complete item keeps its state.
  m->CancelByFilter(Background(), [](const TransferItem& it) { return it.ResponseID() == "g1"; });
  EXPECT_EQ(g1q->State(), TransferState::Cancelled);
  EXPECT_EQ(g1p->State(), TransferState::Cancelled);
  EXPECT_EQ(g2->State(), TransferState::Paused);
  EXPECT_EQ(done->State(), TransferState::Complete);

  m->CancelAll(Background());
  EXPECT_EQ(g2->State(), TransferState::Cancelled);
  EXPECT_EQ(done->State(), TransferState::Complete);
  k->StopAll(Background());
}

TEST(TransferManager, WaitForLiveTransfersIgnoresPausedAndFailedItems) {
  Engine e({.servers = 1});
  auto failed = Item(TransferState::Errored);
  // Registered but never queued, so no run will ever change its state.
  e.manager->addTransfer(failed);
  auto long1 = e.Submit(Upload, {.holdRuns = 1});
  ASSERT_TRUE(Eventually([&] { return long1->State() == TransferState::Processing; }));
  auto next = e.Submit(Upload, {.chunks = 5});
  auto paused = e.Submit(Download);
  e.manager->PauseTransfer(Background(), paused->ID());

  {
    auto [ctx, cancel] = WithTimeout(Background(), 50ms);
    // The long run is Processing and the next upload is Queued behind it on the only slot, so the
    // wait can end only by its deadline.
    EXPECT_TRUE(Is(e.manager->WaitForLiveTransfers(ctx), ErrDeadlineExceeded()));
    cancel();
  }
  std::thread waiter([&] {
    // The limit of 10 s is there so that a wait that never settles fails the test instead of
    // hanging the join.
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    EXPECT_FALSE(e.manager->WaitForLiveTransfers(ctx));
    cancel();
  });
  // Pausing the long transfer lets the next one run; once it completes only
  // paused and failed items are left.
  e.manager->PauseTransfer(Background(), long1->ID());
  waiter.join();
  EXPECT_EQ(next->State(), TransferState::Complete);
  // A paused item may still have a brief run going when the wait returns; liveLocked passes over
  // runs whose item is Paused.
  EXPECT_EQ(long1->State(), TransferState::Paused);
  EXPECT_EQ(paused->State(), TransferState::Paused);
  EXPECT_EQ(failed->State(), TransferState::Errored);
}

TEST(TransferManager, WaitForLiveTransfersEndsWithItsContext) {
  Engine e({.servers = 0});
  auto item = e.Submit(Upload);
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  // Nothing about the item changes here, so the wait is woken by the end of its context, through
  // the callback waitUntil registers.
  EXPECT_TRUE(Is(e.manager->WaitForLiveTransfers(ctx), ErrDeadlineExceeded()));
  cancel();
  EXPECT_EQ(item->State(), TransferState::Queued);
}

TEST(TransferManager, CancelAllAndWaitLetsRunningTransfersFinish) {
  Engine e({.servers = 1, .workersPerServer = 2});
  auto a = e.Submit(Upload, {.holdRuns = 1});
  auto b = e.Submit(Download, {.holdRuns = 1});
  ASSERT_TRUE(Eventually([&] {
    return a->State() == TransferState::Processing && b->State() == TransferState::Processing;
  }));
  // Both slots are held, so this item is still in its queue when CancelAllAndWait cancels it. It
  // leaves when the cancelled upload ends and passes on its slot.
  auto queued = e.Submit(Upload);

  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_FALSE(e.manager->CancelAllAndWait(ctx));
  cancel();
  EXPECT_EQ(e.manager->Running(), 0);
  // No polling is needed after the wait: a run is taken off the list only once RunTransfer has
  // returned and its slot is free.
  EXPECT_EQ(e.worker->Active(), 0);
  EXPECT_EQ(e.up->Len(), 0);
  for (const auto& it : {a, b, queued}) EXPECT_EQ(it->State(), TransferState::Cancelled);
  EXPECT_EQ(e.limiter->CurrentWorkers(), 0);
  // Each was told to its server: the queued one by a run of its own.
  EXPECT_EQ(e.manager->Len(), 0);
  EXPECT_FALSE(e.worker->Processed(queued->ID()));
}

}  // namespace
}  // namespace vexo::transfer
