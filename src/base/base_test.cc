/*
 * Unit tests for the base library: errors and their macros, contexts, channels, tasks, typed keys,
 * a concurrent map, a ring and UUIDs. Contexts tie much of it together, since channel waits and
 * tasks both take one, and a cancel or timeout is what ends a blocked call. Short sleeps give
 * another thread time to reach a wait, while the five-second limits only bound a wait that should
 * end far sooner. Threads are joined before the locals they capture go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/ring.h"
#include "base/sync_map.h"
#include "base/task.h"
#include "base/typed_key.h"
#include "base/uuid.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseAndText) {
  static const Error kMissing = Error::New("service cannot be found");
  Error e = Wrap(kMissing, "could not retrieve service '{}'", "API");
  EXPECT_EQ(e.Message(), "could not retrieve service 'API': service cannot be found");
  EXPECT_TRUE(Is(e, kMissing));
  EXPECT_FALSE(Is(e, Error::New("service cannot be found")));  // identity, not text
  // Wrapping keeps the status code of the cause; a formatted error without a cause falls back to
  // kUnknown.
  EXPECT_EQ(Wrap(ErrCanceled(), "read failed").Code(), StatusCode::kCancelled);
  EXPECT_EQ(Errorf("x {}", 1).Code(), StatusCode::kUnknown);
  Result<int> r = Errorf("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bad");
}

// Helpers for the macro test: each counts its calls so that a macro which
// evaluated its argument twice shows up.
struct MacroProbe {
  int calls = 0;
  // Empty by default, which means success; setting it makes both methods fail.
  Error fail;
  Error Check() {
    ++calls;
    return fail;
  }
  Result<std::unique_ptr<int>> Make(int v) {
    // Counted before the failure check, so failed calls show up too.
    ++calls;
    if (fail) return fail;
    return std::make_unique<int>(v);
  }
};

// Takes five probe calls when nothing fails and yields 2 + 3 + 4 = 9; the first failure returns at
// once and skips the rest.
Result<int> SumVia(MacroProbe& p) {
  RETURN_IF_ERROR(p.Check());
  RETURN_IF_ERROR(p.Make(0));  // a Result whose value is not wanted
  // The three targets differ on purpose: a new variable, a const reference and an existing
  // variable. unique_ptr cannot be copied, so the macro has to move the value out.
  ASSIGN_OR_RETURN(std::unique_ptr<int> a, p.Make(2));
  ASSIGN_OR_RETURN(const auto& b, p.Make(3));
  std::unique_ptr<int> c;
  ASSIGN_OR_RETURN(c, p.Make(4));
  return *a + *b + *c;
}

TEST(Error, KindNamesWhatFailedWithoutItsText) {
  const Error fixed = Error::Fixed("ErrMissing", "service cannot be found");
  // Each row pairs an error with the kind expected of it. Wrapping must not hide the inner kind,
  // an unnamed error with a status code reports that code's name, and free text such as a path
  // must not appear.
  const struct {
    Error err;
    std::string_view kind;
  } cases[] = {
      {Error(), ""},
      {Error::New("/home/someone/secret.psd is odd"), "Error"},
      {fixed, "ErrMissing"},
      {Wrap(Wrap(fixed, "could not look up"), "could not run"), "ErrMissing"},
      // The deepest kind: the system's reason under a fixed wrapper.
      {Wrap(Error::WithCause("x", Wrap(ErrnoError(ENOENT), "open /a/b")), "could not read"),
       "ENOENT"},
      {Error::Fixed("ErrOuter", "outer: inner", StatusCode::kUnknown), "ErrOuter"},
      {Wrap(Error::New("rpc error: code = 14", StatusCode::kUnavailable), "dial"), "UNAVAILABLE"},
      {Wrap(ErrCanceled(), "exiting"), "ErrCanceled"},
      {ErrnoError(12345), "errno"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Kind(), c.kind) << c.err.Message();
  EXPECT_EQ(StatusCodeName(16), "UNAUTHENTICATED");
  // A number outside the known codes falls back to UNKNOWN.
  EXPECT_EQ(StatusCodeName(99), "UNKNOWN");
}

TEST(Error, MacrosPassValuesAndReturnTheSameError) {
  MacroProbe ok;
  Result<int> sum = SumVia(ok);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, 9);
  EXPECT_EQ(ok.calls, 5);

  // Check is the first call in SumVia, so a failing probe is called once and Make is not reached.
  MacroProbe bad{.fail = Errorf("no")};
  Result<int> failed = SumVia(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), bad.fail);  // the error itself, not a copy of its text
  EXPECT_EQ(bad.calls, 1);
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  // Cancelling the middle of the chain shows both directions: the grandchild ends with it, the
  // parent goes on.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled());
  auto [late, cancel_late] = WithCancel(child);  // derived from an ended context
  EXPECT_TRUE(late.Done());
  cancel_parent();
  (void)cancel_gc;
  (void)cancel_late;
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  // WaitFor returns true because the context ended; the 30ms timeout fires long before the 5s
  // limit.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(ctx.Err().Code(), StatusCode::kDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());  // the first cause stays
}

TEST(Context, CancellingTheEarliestDeadlineWhileTheTimerWaitsOnIt) {
  // The timer thread sleeps until the earliest deadline; cancelling that
  // context removes the entry under it (a use-after-free under ASan once).
  for (int i = 0; i < 50; ++i) {
    // Ten seconds is too far off to expire here, so the cancel is what ends the context.
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    // Gives the timer thread time to go to sleep on this entry before it is removed.
    std::this_thread::sleep_for(1ms);
    cancel();
    EXPECT_EQ(ctx.Err(), ErrCanceled());
  }
  auto [late, cancel_late] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(late.WaitFor(5s));  // the timer still fires afterwards
  cancel_late();
}

TEST(Context, ValuesSurviveWithoutCancel) {
  // The key is the address of this variable, not its value; being static, it stays unique and
  // valid.
  static const int kKey = 0;
  auto [base, cancel] = WithCancel(Background());
  Context valued = WithValue(base, &kKey, std::string("scope"));
  Context detached = WithoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.Done());
  // WithoutCancel cuts the link to the cancelled base but still finds values through it.
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value(&kKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value(&kKey)), "scope");
  EXPECT_EQ(Background().Value(&kKey), nullptr);
}

TEST(Context, OnDoneAndAfterFunc) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> inline_runs{0};
  Registration kept = ctx.OnDone([&] { inline_runs++; });
  // Adds 100 so that a run after Reset could not be mistaken for the single expected increment.
  Registration dropped = ctx.OnDone([&] { inline_runs += 100; });
  EXPECT_TRUE(dropped.Reset());
  std::atomic<bool> after{false};
  auto stop = AfterFunc(ctx, [&] { after = true; });
  cancel();
  // Checked without waiting because OnDone callbacks have run by the time cancel returns.
  // AfterFunc gives no such promise, so the loop below polls for up to 500 * 2ms = 1s.
  EXPECT_EQ(inline_runs, 1);
  for (int i = 0; i < 500 && !after; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(after);
  EXPECT_FALSE(stop());  // already started
}

TEST(Channel, BufferedBoundsAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  // The queue holds 1 and 2 and nobody receives, so only the deadline can end this Send.
  EXPECT_EQ(ch.Send(ctx, 3), ErrDeadlineExceeded());
  ch.Close();
  // Must come after Close: Background has no deadline, so a Send to a full open channel would
  // block the test for good.
  EXPECT_EQ(ch.Send(Background(), 4), ErrChannelClosed());
  // Values queued before Close still come out in order; the closed error appears only once the
  // queue is empty.
  EXPECT_EQ(*ch.Receive(Background()), 1);
  EXPECT_EQ(*ch.TryReceive(), 2);
  EXPECT_EQ(ch.Receive(Background()).error(), ErrChannelClosed());
  cancel();
}

TEST(Channel, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(Background(), 7).ok());
    sent = true;
  });
  // Leaves the sender time to queue its value and block; sent must stay false until the value is
  // taken.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Receive(Background()), 7);
  t.join();
  EXPECT_TRUE(sent);

  // A cancelled sender takes its value back.
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_EQ(ch.Send(ctx, 8), ErrDeadlineExceeded());
  // Would return 8 if the timed-out Send had left its entry in the queue.
  EXPECT_FALSE(ch.TryReceive().has_value());
  cancel();
}

TEST(Channel, MayBeDestroyedAsSoonAsAWaitEnds) {
  // The deadline's wake-up runs on the timer thread; it must be over before
  // Send returns and the channel goes away.
  for (int i = 0; i < 200; ++i) {
    auto ch = std::make_unique<Channel<int>>(1);
    // Fills the single slot, so the Send below has to wait until its deadline.
    ASSERT_TRUE(ch->TrySend(1));
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(200));
    EXPECT_EQ(ch->Send(ctx, 2), ErrDeadlineExceeded());
    // Destroyed right after Send returns; a wake-up still running would then touch a freed mutex.
    ch.reset();
    cancel();
  }
}

TEST(Channel, ReceiveEndsWithContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  // The init capture gives the thread its own Context. The result is the same whether cancel comes
  // before or during the wait, since Receive checks the context either way.
  std::thread t([&, ctx = ctx] { EXPECT_EQ(ch.Receive(ctx).error(), ErrCanceled()); });
  std::this_thread::sleep_for(10ms);
  cancel();
  t.join();
}

TEST(Channel, ManyProducersConsumersLoseNothing) {
  Channel<int> ch(4);
  constexpr int kPer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Each producer sends its own range, for example 2000 to 3999 for p = 1, so all 8000 values
      // differ and a lost one makes the set smaller.
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.Send(Background(), p * kPer + i).ok());
    });
  }
  std::mutex mu;
  std::set<int> seen;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto v = ch.Receive(Background());
        if (!v.ok()) return;
        std::lock_guard l(mu);
        seen.insert(*v);
      }
    });
  }
  // The order matters: closing before the producers finish would fail their sends, and without
  // Close the consumers would wait forever once the queue is drained.
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(seen.size(), 4u * kPer);
}

TEST(Task, HooksApplyInOrderToNewTasks) {
  static const int kKey = 0;
  AddTaskHook([](const Context& c) { return WithValue(c, &kKey, std::string("first")); });
  AddTaskHook([](const Context& c) {
    // Reads what the first hook stored, so it depends on hooks running in the order they were
    // added.
    auto prev = std::any_cast<std::string>(*c.Value(&kKey));
    return WithValue(c, &kKey, prev + "+second");
  });
  // One slot lets the task send and finish without waiting for the receiver.
  Channel<std::string> out(1);
  ASSERT_FALSE(StartTask(Background(), [&](const Context& c) {
    (void)out.Send(Background(), std::any_cast<std::string>(*c.Value(&kKey)));
  }));
  EXPECT_EQ(*out.Receive(Background()), "first+second");
}

TEST(Task, ManyConcurrentTasksNeverWaitForEachOther) {
  // Every task blocks until all have started: only works if none waits for another.
  constexpr int kTasks = 64;
  std::atomic<int> started{0};
  // Room for one value per task, so no Send has to wait.
  Channel<int> done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(StartTask(Background(), [&](const Context&) {
      started++;
      while (started < kTasks) std::this_thread::sleep_for(1ms);
      (void)done.Send(Background(), 1);
    }));
  }
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(done.Receive(Background()).ok());
}

TEST(TaskDeathTest, CrashIsReportedBeforeTheProcessEnds) {
  // The statement runs in a child process. The sleep keeps that process alive until the task's
  // exception ends it with code 2; returning from the statement would fail the test.
  EXPECT_EXIT(
      {
        (void)StartTask(Background(), [](const Context&) { throw std::runtime_error("boom"); });
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(2), "panic: boom");
}

TEST(TypedKey, IdentityNotName) {
  struct Registry {};
  auto a = TypedKey<int, Registry>::NewTypedKey("API");
  auto b = TypedKey<int, Registry>::NewTypedKey("API");
  auto copy = a;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == copy);
  EXPECT_EQ(a.GetIndexer(), copy.GetIndexer());
  // Encoding carries the name but not the identity, so the decoded key is a new one.
  auto decoded = TypedKey<int, Registry>::Decode(a.Encode());
  EXPECT_EQ(decoded.Name(), "API");
  EXPECT_FALSE(decoded == a);
}

TEST(SyncMap, AtomicSingleKeyOperations) {
  SyncMap<std::string, int> m;
  // The flag tells whether the key was already present. The second call therefore returns the
  // stored 1, not the 2 it offered.
  EXPECT_EQ(m.LoadOrStore("a", 1), std::make_pair(1, false));
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));
  EXPECT_EQ(m.Swap("a", 3), std::make_pair(1, true));
  EXPECT_EQ(m.Swap("b", 4), std::make_pair(0, false));
  EXPECT_EQ(m.LoadAndDelete("b"), std::make_pair(4, true));
  EXPECT_EQ(m.Load("b"), std::make_pair(0, false));
  m.Store("c", 5);
  int visited = 0;
  m.Range([&](const std::string& k, const int&) {
    m.Delete(k);  // deleting during the visit is allowed
    ++visited;
    return true;
  });
  // Only "a" and "c" are left to visit, because "b" was removed above.
  EXPECT_EQ(visited, 2);
  EXPECT_FALSE(m.Load("a").second);

  // Exactly one of many racing LoadOrStore calls stores.
  SyncMap<int, int> race;
  std::atomic<int> stored{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // A false flag means this call did the storing.
      if (!race.LoadOrStore(42, i).second) stored++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stored, 1);
}

TEST(Ring, WrapsAndHandlesEmpty) {
  auto r = Ring<std::string>::NewRing(std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"a", "b", "c"}));
  // Three steps over three elements go a, b, c and back to a.
  for (int i = 0; i < 3; ++i) r->Next();
  EXPECT_EQ(r->Value(), "a");
  r->Next();
  EXPECT_EQ(r->Value(), "b");
  // A ring without a list must still accept Next and give a default value.
  Ring<std::string> empty(nullptr);
  empty.Next();
  EXPECT_EQ(empty.Value(), "");
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_EQ(RingLen<std::string>(nullptr), 0u);
}

TEST(Uuid, RandomIsVersion4AndParsesEveryForm) {
  Uuid u = Uuid::NewRandom();
  std::string s = u.String();
  ASSERT_EQ(s.size(), 36u);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where the version is kept.
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(u, Uuid::NewRandom());
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string form : {canonical, std::string("urn:uuid:") + canonical,
                           "{" + canonical + "}", std::string("6BA7B8109DAD11D180B400C04FD430C8")}) {
    auto p = Uuid::Parse(form);
    ASSERT_TRUE(p.ok()) << form;
    EXPECT_EQ(p->String(), canonical) << form;
  }
  // Covers a non-hex digit, a wrong separator and brackets that match the braced form only in
  // length.
  for (std::string bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430cz", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "not-a-uuid"}) {
    EXPECT_FALSE(Uuid::Parse(bad).ok()) << bad;
  }
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace vexo
