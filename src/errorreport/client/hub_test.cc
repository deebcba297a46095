// Hubs, scopes and spans, checked by what reaches the report server.
#include "errorreport/client/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "errorreport/client/test_support.h"

namespace vexo::errorreport::client {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Breadcrumb messages in the order they were sent. An event without a breadcrumbs member gives an
// empty list, which is what ElementsAre() without arguments matches, and a crumb without a message
// gives "" instead of throwing.
std::vector<std::string> crumbMessages(const nlohmann::json& body) {
  std::vector<std::string> out;
  if (!body.contains("breadcrumbs")) return out;
  for (const auto& b : body["breadcrumbs"]["values"]) out.push_back(b.value("message", ""));
  return out;
}

// Gives each test its own report server and a client that sends to it. Members are destroyed in
// reverse order, so client_ lets go of its client while server_ still exists; keep server_
// declared first.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer();
    client_ = NewClient(OptionsFor(*server_));
  }
  // What the server received, in order, once everything is delivered.
  std::vector<Sent> Delivered() {
    // Captures are queued, so the server may not have them yet; reading it before the flush could
    // miss events. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(client_->Flush(10s));
    return DecodeAll(*server_);
  }

  std::unique_ptr<ReportServer> server_;
  std::shared_ptr<Client> client_;
};

// Captures once through a hub and once through its clone, then compares both bodies. Tags and
// level merge in opposite directions: an event's own tag beats the scope's, while a level set on
// the scope replaces the event's.
TEST_F(HubTest, TheScopeGoesIntoEveryCaptureAndAClonesScopeIsItsOwn) {
  Hub hub(client_);
  hub.ConfigureScope([](Scope& s) {
    s.SetTag("side", "original");
    s.SetTag("shared", "scope");
    s.SetContext("GRPC", {{"Method", "/vexo.Util/Version"}});
    s.SetLevel(Level::kFatal);
  });
  // Added before Clone, so the copied scope holds it and it appears in both events; the two crumbs
  // added after Clone appear in one event each.
  hub.AddBreadcrumb({.message = "before the clone"});
  std::shared_ptr<Hub> clone = hub.Clone();
  clone->ConfigureScope([](Scope& s) { s.SetTag("side", "clone"); });
  clone->AddBreadcrumb({.message = "in the clone"});
  hub.AddBreadcrumb({.message = "in the original"});

  Event own;
  // The same key as a scope tag. ApplyToEvent inserts without overwriting, so "event" must survive
  // and "scope" must not.
  own.tags["shared"] = "event";
  own.exceptions.push_back({.type = "vexo::Error"});
  const EventId a = hub.CaptureEvent(own);
  const EventId b = clone->CaptureMessage("from the clone", Level::kInfo);
  EXPECT_EQ(hub.LastEventId(), a);
  EXPECT_EQ(clone->LastEventId(), b);

  const auto sent = Delivered();
  ASSERT_EQ(sent.size(), 2u);
  const nlohmann::json& original = sent[0].body;
  EXPECT_EQ(original["event_id"], a.Hex());
  // Compares the whole object, so a tag leaking in from the clone would fail here too.
  EXPECT_EQ(original["tags"], (nlohmann::json{{"side", "original"}, {"shared", "event"}}));
  EXPECT_EQ(original["contexts"]["GRPC"]["Method"], "/vexo.Util/Version");
  EXPECT_EQ(original["level"], "fatal");
  EXPECT_THAT(crumbMessages(original), ElementsAre("before the clone", "in the original"));
  const nlohmann::json& cloned = sent[1].body;
  EXPECT_EQ(cloned["tags"]["side"], "clone");
  EXPECT_EQ(cloned["message"], "from the clone");
  // Captured as kInfo, yet sent as fatal: the clone copied the scope's kFatal, and a scope's level
  // overrides the event's.
  EXPECT_EQ(cloned["level"], "fatal");
  EXPECT_THAT(crumbMessages(cloned), ElementsAre("before the clone", "in the clone"));
}

// Three captures, one each from a pushed scope, a temporary one and the outer one. Each changes
// something the later ones must not see.
TEST_F(HubTest, PushedAndTemporaryScopesLeaveTheOuterOneAlone) {
  Hub hub(client_);
  hub.ConfigureScope([](Scope& s) { s.SetTag("depth", "outer"); });
  hub.PushScope();
  hub.ConfigureScope([](Scope& s) { s.SetTag("depth", "inner"); });
  hub.AddBreadcrumb({.message = "inner crumb"});
  hub.CaptureMessage("inner");
  EXPECT_TRUE(hub.PopScope());
  // The pop before this one removed the pushed level. Only the hub's first level is left, which is
  // never popped, so the answer is false and the tag "outer" stays in force.
  EXPECT_FALSE(hub.PopScope());
  // Runs after the pop, so the temporary hub starts from a copy of the outer scope: its event
  // carries depth "outer" and has no "inner crumb".
  hub.WithScope([](Hub& h) {
    h.ConfigureScope([](Scope& s) { s.SetLevel(Level::kError); });
    h.AddBreadcrumb({.message = "temporary crumb"});
    h.CaptureMessage("temporary");
  });
  hub.CaptureMessage("outer");

  const auto sent = Delivered();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body["tags"]["depth"], "inner");
  EXPECT_THAT(crumbMessages(sent[0].body), ElementsAre("inner crumb"));
  EXPECT_EQ(sent[1].body["tags"]["depth"], "outer");
  EXPECT_EQ(sent[1].body["level"], "error");
  EXPECT_THAT(crumbMessages(sent[1].body), ElementsAre("temporary crumb"));
  EXPECT_EQ(sent[2].body["tags"]["depth"], "outer");
  // The outer scope never had a level, so CaptureMessage's default kInfo stands; "error" here
  // would mean that the temporary scope had leaked.
  EXPECT_EQ(sent[2].body["level"], "info");
  EXPECT_THAT(crumbMessages(sent[2].body), ElementsAre());
}

// Temporary scopes must not be layers pushed on the shared hub: a thread could then capture with
// the tag or breadcrumbs of another thread's layer on top.
TEST_F(HubTest, ConcurrentTemporaryScopesOnOneHubDoNotMix) {
  std::shared_ptr<Hub> hub = std::make_shared<Hub>(client_);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The hub pointer and t are captured by value, because t changes and goes out of scope while
    // the threads run.
    threads.emplace_back([hub, t] {
      for (int i = 0; i < 10; ++i) {
        hub->WithScope([&](Hub& h) {
          h.ConfigureScope([&](Scope& s) { s.SetTag("thread", std::to_string(t)); });
          h.AddBreadcrumb({.message = std::to_string(t)});
          h.CaptureMessage(std::to_string(t));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto sent = Delivered();
  // 8 threads with 10 captures each give 80 events, none lost.
  ASSERT_EQ(sent.size(), size_t{kThreads} * 10);
  for (const Sent& s : sent) {
    // Events of different threads arrive in no fixed order, so each is checked against its own
    // message. Exactly one crumb also shows that a thread's earlier rounds left nothing behind.
    const std::string who = s.body["message"];
    EXPECT_EQ(s.body["tags"]["thread"], who);
    EXPECT_THAT(crumbMessages(s.body), ElementsAre(who));
  }
}

TEST_F(HubTest, AHubWithoutAClientCapturesNothingButKeepsItsBreadcrumbs) {
  Hub hub;
  hub.AddBreadcrumb({.message = "before any client"});
  // Without a client nothing is queued and the nil id comes back; neither event is sent later,
  // when a client is bound.
  EXPECT_TRUE(hub.CaptureMessage("lost").IsNil());
  EXPECT_TRUE(hub.CaptureException({.type = "lost"}).IsNil());
  // True even with no time to wait, since there is no client to flush.
  EXPECT_TRUE(hub.Flush(0s));
  // Binding changes only the client of the current level; the scope beside it keeps the breadcrumb
  // added earlier.
  hub.BindClient(client_);
  hub.CaptureMessage("kept");
  const auto sent = Delivered();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["message"], "kept");
  EXPECT_THAT(crumbMessages(sent[0].body), ElementsAre("before any client"));

  EXPECT_EQ(Hub::Global(), Hub::Global());
  // Holds only as long as nothing else in this test process binds a client to the global hub.
  EXPECT_EQ(Hub::Global()->client(), nullptr);
}

TEST(Scope, KeepsTheNewestHundredBreadcrumbs) {
  Scope scope;
  // 150 crumbs into a limit of 100: 0 to 49 are pushed out at the front, which leaves "50" as the
  // oldest.
  for (int i = 0; i < 150; ++i) scope.AddBreadcrumb({.message = std::to_string(i)});
  ASSERT_EQ(scope.breadcrumbs().size(), Scope::kMaxBreadcrumbs);
  EXPECT_EQ(scope.breadcrumbs().front().message, "50");
  // The crumb was added without a timestamp, so AddBreadcrumb stamped it with the current time.
  EXPECT_NE(scope.breadcrumbs().back().timestamp, SystemTime{});

  // With an event's own breadcrumbs, the newest hundred of both, the
  // event's last.
  Event e;
  // 100 from the scope and 10 from the event make 110. The ten oldest, 50 to 59, go, which leaves
  // 60 to 149 followed by own0 to own9.
  for (int i = 0; i < 10; ++i) e.breadcrumbs.push_back({.message = "own" + std::to_string(i)});
  scope.ApplyToEvent(e);
  std::vector<std::string> want;
  for (int i = 60; i < 150; ++i) want.push_back(std::to_string(i));
  for (int i = 0; i < 10; ++i) want.push_back("own" + std::to_string(i));
  std::vector<std::string> got;
  for (const Breadcrumb& b : e.breadcrumbs) got.push_back(b.message);
  EXPECT_THAT(got, ElementsAreArray(want));
}

TEST_F(HubTest, SpansCarryTheirTraceIntoChildrenEventsAndHeaders) {
  Hub hub(client_);
  std::shared_ptr<Span> root = hub.StartSpan("grpc.server", "/vexo.Util/Version");
  EXPECT_FALSE(root->trace_id().IsNil());
  EXPECT_FALSE(root->span_id().IsNil());
  EXPECT_TRUE(root->parent_span_id().IsNil());
  EXPECT_EQ(root->sampled(), Sampled::kNo);  // tracing is off
  // Must come before the next StartSpan, which takes the scope's span as its parent; without it
  // the second span would begin a new trace.
  hub.ConfigureScope([&](Scope& s) { s.SetSpan(root); });

  std::shared_ptr<Span> child = hub.StartSpan("grpc.client", "/transfer.Transfer/Transfer");
  EXPECT_EQ(child->trace_id(), root->trace_id());
  EXPECT_EQ(child->parent_span_id(), root->span_id());
  EXPECT_NE(child->span_id(), root->span_id());
  // The header is the trace id, the span id and the sampling decision, joined by hyphens; the
  // decision is 0 as the trace is not sampled.
  EXPECT_EQ(child->TraceHeader(), child->trace_id().Hex() + "-" + child->span_id().Hex() + "-0");
  EXPECT_EQ(child->trace_id().Hex().size(), 32u);
  EXPECT_EQ(child->span_id().Hex().size(), 16u);

  hub.CaptureMessage("inside the call");
  const auto sent = Delivered();
  ASSERT_EQ(sent.size(), 1u);
  // The event names root although child is newer: StartSpan does not put a span on the scope, so
  // root is still the one there.
  const nlohmann::json& trace = sent[0].body["contexts"]["trace"];
  EXPECT_EQ(trace["trace_id"], root->trace_id().Hex());
  EXPECT_EQ(trace["span_id"], root->span_id().Hex());
  EXPECT_EQ(trace["op"], "grpc.server");
}

TEST_F(HubTest, ATraceContinuesFromIncomingValues) {
  Hub hub(client_);
  // The second half is in upper case on purpose: either case is read, and Hex always writes lower
  // case.
  const std::string trace = "0123456789abcdef0123456789ABCDEF";
  const std::string parent = "fedcba9876543210";
  struct Case {
    std::string sampled;
    Sampled want;
    std::string header_end;
  } cases[] = {{"1", Sampled::kYes, "-1"},
               {"0", Sampled::kNo, "-0"},
               {"", Sampled::kNo, "-0"},
               {"yes", Sampled::kNo, "-0"}};
  // Only "1" and "0" count as a decision. "" and "yes" are both accepted but leave the choice to
  // this process.
  for (const Case& c : cases) {
    Result<SpanOptions> o = ContinueTrace(trace, parent, c.sampled);
    ASSERT_TRUE(o.ok()) << c.sampled;
    std::shared_ptr<Span> s = hub.StartSpan("grpc.server", "/x", *o);
    EXPECT_EQ(s->trace_id().Hex(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s->parent_span_id().Hex(), parent);
    // Without a decision from outside, this process decides: not sampled,
    // tracing being off.
    EXPECT_EQ(s->sampled(), c.want) << c.sampled;
    EXPECT_TRUE(s->TraceHeader().ends_with(c.header_end)) << c.sampled;
  }
  // Even a scope's span does not make a continued trace its child.
  hub.ConfigureScope([](Scope& s) { s.SetSpan(Span::Start(nullptr, "other", "")); });
  EXPECT_EQ(
      hub.StartSpan("grpc.server", "/x", *ContinueTrace(trace, parent))->parent_span_id().Hex(),
      parent);

  // Each pair breaks one rule: a trace id of 31 digits, a parent of 17 digits, a trace id with a
  // letter that is not hexadecimal, and an empty parent.
  for (auto [t, p] :
       std::vector<std::pair<std::string, std::string>>{{trace.substr(1), parent},
                                                        {trace, parent + "0"},
                                                        {"g" + trace.substr(1), parent},
                                                        {trace, ""}}) {
    EXPECT_FALSE(ContinueTrace(t, p).ok()) << t << " " << p;
  }
}

// Tracing that is off stops everything, even a trace sampled upstream. With tracing on, an
// incoming decision beats the local rate: "1" is sent at rate 0.0 and "0" is not sent at rate 1.0.
TEST(Spans, AreSentOnlyWithTracingOnAndTheTraceSampled) {
  struct Case {
    std::string name;
    bool tracing;
    double rate;
    std::string incoming;  // sampling decision of a continued trace, if any
    bool sent;
  } cases[] = {
      {"tracing off", false, 1.0, "", false},
      {"tracing off, trace sampled upstream", false, 1.0, "1", false},
      {"tracing on", true, 1.0, "", true},
      {"tracing on, none sampled", true, 0.0, "", false},
      {"tracing on, trace not sampled upstream", true, 1.0, "0", false},
      {"tracing on, none sampled here but upstream", true, 0.0, "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    ClientOptions o = OptionsFor(*server);
    o.enable_tracing = c.tracing;
    o.traces_sample_rate = c.rate;
    Hub hub(NewClient(o));
    SpanOptions options;
    // Without an incoming decision the options stay at their defaults, so root begins a new trace
    // and the local rate decides.
    if (!c.incoming.empty())
      options = *ContinueTrace(std::string(32, 'a'), std::string(16, 'b'), c.incoming);
    std::shared_ptr<Span> root = hub.StartSpan("grpc.server", "/vexo.Util/Version", options);
    std::shared_ptr<Span> child = root->StartChild("grpc.client", "/transfer.Transfer/Transfer");
    child->SetStatus("ok");
    child->SetData("bytes", 42);
    child->Finish();
    root->Finish();
    // The second Finish must change nothing; a second transaction would break the count of one
    // below.
    root->Finish();
    // A child begun after its root has finished must be harmless: it appears neither in the
    // transaction's spans nor as an item of its own.
    root->StartChild("late", "")->Finish();
    ASSERT_TRUE(hub.Flush(10s));
    const auto sent = DecodeAll(*server);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const Sent& t = sent[0];
    EXPECT_EQ(t.item_header["type"], "transaction");
    EXPECT_EQ(t.body["type"], "transaction");
    EXPECT_EQ(t.body["transaction"], "/vexo.Util/Version");
    EXPECT_EQ(t.body["contexts"]["trace"]["trace_id"], root->trace_id().Hex());
    EXPECT_EQ(t.body["contexts"]["trace"]["span_id"], root->span_id().Hex());
    // Both timestamps are text and are compared as strings, which follows time only while they
    // share one fixed-width format.
    EXPECT_LE(t.body["start_timestamp"].get<std::string>(), t.body["timestamp"].get<std::string>());
    ASSERT_EQ(t.body["spans"].size(), 1u);
    const nlohmann::json& s = t.body["spans"][0];
    EXPECT_EQ(s["span_id"], child->span_id().Hex());
    EXPECT_EQ(s["parent_span_id"], root->span_id().Hex());
    EXPECT_EQ(s["op"], "grpc.client");
    EXPECT_EQ(s["status"], "ok");
    EXPECT_EQ(s["data"]["bytes"], 42);
  }
}

}  // namespace
}  // namespace vexo::errorreport::client
