// The client against the report server over loopback: what arrives, and
// how delivery behaves when the server limits, fails, misbehaves or hangs.
#include "errorreport/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errorreport/client/test_support.h"

namespace vexo::errorreport::client {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// "Sentry k=v, k=v" as a map.
std::map<std::string, std::string> authFields(std::string header) {
  std::map<std::string, std::string> out;
  if (!header.starts_with("Sentry ")) return out;
  std::string_view rest = std::string_view(header).substr(7);
  while (!rest.empty()) {
    std::string_view field = rest.substr(0, rest.find(','));
    rest = field.size() < rest.size() ? rest.substr(field.size() + 1) : std::string_view();
    while (field.starts_with(' ')) field.remove_prefix(1);
    const size_t eq = field.find('=');
    out[std::string(field.substr(0, eq))] =
        eq == std::string_view::npos ? "" : field.substr(eq + 1);
  }
  return out;
}

std::string raw(const HttpRequest& r) {
  std::string all = r.method + " " + r.target + "\n";
  for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
  return all + r.body;
}

Event anEvent() {
  Event e;
  e.level = Level::kWarning;
  e.message = "disk \xff full";  // not UTF-8
  e.tags = {{"component", "transfer"}};
  e.exceptions.push_back({.type = "vexo::Error",
                          .value = "could not open file",
                          .stacktrace = {{.function = "main", .filename = "main.cc", .lineno = 10},
                                         {.function = "vexo::transfer::Open",
                                          .module = "vexo_transfer",
                                          .filename = "file.cc",
                                          .lineno = 42,
                                          .instruction_addr = 0x1234abcd}}});
  e.breadcrumbs.push_back(
      {.category = "grpc", .message = "received grpc message", .data = {{"method", "/x"}}});
  e.request = Request{.method = "POST", .url = "/vexo.Util/Version"};
  return e;
}

TEST(Client, SendsTheEventInAnEnvelopeAsTheServiceIngestsIt) {
  auto server = StartServer();
  DiagnosticLines lines;
  ClientOptions o = OptionsFor(*server, &lines);
  o.dsn = fmt::format("http://public:TOPSECRET@{}/relay/42", server->Address());
  o.release = "9.0.0-qa";
  o.environment = "qa";
  o.server_name = "RedactedHash:0123";
  auto client = NewClient(o);
  const auto before = std::chrono::system_clock::now();
  const EventId id = client->CaptureEvent(anEvent());
  ASSERT_FALSE(id.IsNil());
  ASSERT_TRUE(client->Flush(10s));

  ASSERT_EQ(server->RequestCount(), 1u);
  const Sent s = Decode(server->Requests()[0]);
  EXPECT_EQ(s.request.method, "POST");
  EXPECT_EQ(s.request.Path(), "/relay/api/42/envelope/");
  EXPECT_EQ(s.request.Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(authFields(s.request.Header("X-Sentry-Auth")),
            (std::map<std::string, std::string>{{"sentry_version", "7"},
                                                {"sentry_client", "vexo-transfer-util/9.0.0-qa"},
                                                {"sentry_key", "public"}}));
  EXPECT_THAT(raw(s.request), Not(HasSubstr("TOPSECRET")));

  EXPECT_EQ(s.header["event_id"], id.Hex());
  EXPECT_EQ(s.header["dsn"], fmt::format("http://public@{}/relay/42", server->Address()));
  EXPECT_THAT(s.header["sent_at"].get<std::string>(), AllOf(StartsWith("20"), HasSubstr("T")));
  EXPECT_GE(s.header["sent_at"].get<std::string>(), FormatTimestamp(before));
  EXPECT_EQ(s.item_header["type"], "event");
  EXPECT_EQ(s.item_header["length"], s.payload.size());

  const nlohmann::json& b = s.body;
  EXPECT_EQ(b["event_id"], id.Hex());
  EXPECT_EQ(b["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(b["platform"], "native");
  EXPECT_EQ(b["level"], "warning");
  EXPECT_EQ(b["release"], "9.0.0-qa");
  EXPECT_EQ(b["environment"], "qa");
  EXPECT_EQ(b["server_name"], "RedactedHash:0123");
  EXPECT_EQ(b["message"], "disk \xef\xbf\xbd full");
  EXPECT_EQ(b["tags"], (nlohmann::json{{"component", "transfer"}}));
  EXPECT_GE(b["timestamp"].get<std::string>(), FormatTimestamp(before));
  for (const char* c : {"os", "device", "runtime"}) EXPECT_TRUE(b["contexts"][c].is_object()) << c;
  EXPECT_FALSE(b["contexts"]["os"]["name"].get<std::string>().empty());
  EXPECT_FALSE(b["contexts"]["device"]["arch"].get<std::string>().empty());
  const nlohmann::json& ex = b["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "vexo::Error");
  EXPECT_EQ(ex["value"], "could not open file");
  EXPECT_EQ(ex["stacktrace"]["frames"],
            nlohmann::json::parse(R"([{"function":"main","filename":"main.cc","lineno":10},
              {"function":"vexo::transfer::Open","module":"vexo_transfer","filename":"file.cc",
               "lineno":42,"instruction_addr":"0x1234abcd"}])"));
  const nlohmann::json& crumb = b["breadcrumbs"]["values"][0];
  EXPECT_EQ(crumb["category"], "grpc");
  EXPECT_EQ(crumb["message"], "received grpc message");
  EXPECT_EQ(crumb["type"], "default");
  EXPECT_EQ(crumb["level"], "info");
  EXPECT_EQ(crumb["data"]["method"], "/x");
  EXPECT_EQ(b["request"], (nlohmann::json{{"method", "POST"}, {"url", "/vexo.Util/Version"}}));

  const std::vector<std::string> said = lines.Lines();
  EXPECT_THAT(said, Each(StartsWith("[Sentry] ")));
  EXPECT_THAT(said, Each(Not(HasSubstr("TOPSECRET"))));
  for (const std::string& l : said) EXPECT_EQ(l, l.substr(0, l.find_last_not_of(" \t\r\n") + 1));
  EXPECT_TRUE(lines.Has(fmt::format("event {} sent", id.Hex())));
}

TEST(Client, TakesTheDsnAndEnvironmentFromTheEnvironmentOnlyWhenNotGiven) {
  auto server = StartServer();
  ClientOptions o = OptionsFor(*server);
  setenv("SENTRY_DSN", o.dsn.c_str(), 1);
  setenv("SENTRY_ENVIRONMENT", "from-env", 1);
  o.dsn.clear();
  auto from_env = NewClient(o);
  o.environment = "given";
  o.dsn = "http://other@127.0.0.1:1/1";  // nothing listens: given wins over SENTRY_DSN
  auto given = NewClient(o);
  unsetenv("SENTRY_DSN");
  unsetenv("SENTRY_ENVIRONMENT");
  EXPECT_EQ(from_env->options().environment, "from-env");
  EXPECT_EQ(given->options().environment, "given");

  from_env->CaptureEvent({.message = "one"});
  given->CaptureEvent({.message = "two"});
  ASSERT_TRUE(from_env->Flush(10s));
  ASSERT_TRUE(given->Flush(10s));
  const auto sent = DecodeAll(*server);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["environment"], "from-env");
  EXPECT_EQ(sent[0].body["message"], "one");

  // Neither given nor in the environment: a client that sends nothing.
  DiagnosticLines lines;
  auto none = NewClient({.debug = true, .diagnostic = lines.Func()});
  EXPECT_EQ(none->dsn(), nullptr);
  EXPECT_FALSE(none->CaptureEvent({.message = "three"}).IsNil());
  EXPECT_TRUE(none->Flush(1s));
  EXPECT_TRUE(lines.Has("[Sentry] no DSN"));
}

TEST(Client, RefusesOptionsItCannotWorkWith) {
  struct Case {
    std::string name;
    ClientOptions options;
    std::string says;
  } cases[] = {
      {"malformed DSN", {.dsn = "https://key:TOPSECRET@host"}, "invalid DSN"},
      {"sample rate above 1", {.sample_rate = 1.5}, "sample rates"},
      {"sample rate not a number", {.sample_rate = std::nan("")}, "sample rates"},
      {"negative trace rate", {.traces_sample_rate = -0.1}, "sample rates"},
      {"version that breaks the header", {.client_version = "1.0\r\nX-Injected: 1"}, "version"},
      {"version with a comma", {.client_version = "1,2"}, "version"},
  };
  for (Case& c : cases) {
    auto client = Client::New(c.options);
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_THAT(client.error().Message(), HasSubstr(c.says)) << c.name;
    EXPECT_THAT(client.error().Message(), Not(HasSubstr("TOPSECRET"))) << c.name;
  }
}

TEST(Client, BeforeSendEditsOrDropsEventsOnTheCapturingThread) {
  auto server = StartServer();
  DiagnosticLines lines;
  ClientOptions o = OptionsFor(*server, &lines);
  std::set<std::thread::id> threads;
  o.before_send = [&](Event& e) {
    threads.insert(std::this_thread::get_id());
    if (e.message == "drop me") return false;
    e.tags["customer_id"] = "c-17";
    for (Exception& x : e.exceptions) x.value.clear();
    return true;
  };
  auto client = NewClient(o);
  const EventId dropped = client->CaptureEvent({.message = "drop me"});
  const EventId kept = client->CaptureEvent(anEvent());
  ASSERT_TRUE(client->Flush(10s));
  EXPECT_TRUE(dropped.IsNil());
  EXPECT_TRUE(lines.Has("dropped before sending"));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  const auto sent = DecodeAll(*server);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["event_id"], kept.Hex());
  EXPECT_EQ(sent[0].body["tags"]["customer_id"], "c-17");
  EXPECT_EQ(sent[0].body["exception"]["values"][0]["value"], "");
  EXPECT_EQ(sent[0].body["exception"]["values"][0]["type"], "vexo::Error");
  // The hook saw the completed event, with what the client adds.
  EXPECT_TRUE(sent[0].body["contexts"].contains("os"));
}

TEST(Client, SamplesEventsAtTheRateGiven) {
  auto server = StartServer();
  ClientOptions o = OptionsFor(*server);
  o.sample_rate = 0;
  auto none = NewClient(o);
  o.sample_rate = 0.5;
  auto half = NewClient(o);
  int kept = 0;
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(none->CaptureEvent({.message = "x"}).IsNil());
    kept += half->CaptureEvent({.message = "y"}).IsNil() ? 0 : 1;
  }
  ASSERT_TRUE(half->Flush(10s));
  EXPECT_EQ(server->RequestCount(), static_cast<size_t>(kept));
  // 40 draws of a fair coin: all or none of one kind is a one in 5e11 chance.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 40);
}

TEST(Client, AttachesTheCapturedStackToEventsWithoutOne) {
  auto server = StartServer();
  ClientOptions o = OptionsFor(*server);
  o.attach_stacktrace = true;
  o.capture_stacktrace = [] { return Stacktrace{{.function = "capturer"}}; };
  auto client = NewClient(o);
  client->CaptureEvent({.message = "no stack"});
  client->CaptureEvent({.exceptions = {{.type = "bare"}}});
  client->CaptureEvent({.exceptions = {{.type = "own", .stacktrace = {{.function = "thrower"}}}}});
  ASSERT_TRUE(client->Flush(10s));
  const auto sent = DecodeAll(*server);
  ASSERT_EQ(sent.size(), 3u);
  const nlohmann::json capturer = {{{"function", "capturer"}}};
  EXPECT_EQ(sent[0].body["threads"]["values"][0]["stacktrace"]["frames"], capturer);
  EXPECT_EQ(sent[0].body["threads"]["values"][0]["current"], true);
  EXPECT_EQ(sent[1].body["exception"]["values"][0]["stacktrace"]["frames"], capturer);
  EXPECT_FALSE(sent[1].body.contains("threads"));
  EXPECT_EQ(sent[2].body["exception"]["values"][0]["stacktrace"]["frames"],
            (nlohmann::json{{{"function", "thrower"}}}));
}

TEST(Client, AFullQueueDropsTheNewestEventsAndCountsThem) {
  auto server = StartServer();
  // The first request hangs until its time-out, while the queue fills.
  server->AnswerNext({Reply::Hang()});
  DiagnosticLines lines;
  ClientOptions o = OptionsFor(*server, &lines);
  o.request_timeout = 1s;
  auto client = NewClient(o);
  const EventId first = client->CaptureEvent({.message = "first"});
  ASSERT_TRUE(server->WaitForRequests(1, 10s));
  std::vector<EventId> ids;
  for (int i = 0; i < 120; ++i)
    ids.push_back(client->CaptureEvent({.message = fmt::format("m{}", i)}));
  EXPECT_TRUE(lines.Has(fmt::format(
      "event {} dropped: the queue of 100 events is full (1 dropped so far)", ids[100].Hex())));
  EXPECT_TRUE(lines.Has(fmt::format("(20 dropped so far)")));
  EXPECT_FALSE(lines.Has("(21 dropped so far)"));

  ASSERT_TRUE(client->Flush(20s));
  EXPECT_TRUE(lines.Has(fmt::format("event {} dropped: request failed", first.Hex())));
  const auto sent = DecodeAll(*server);
  ASSERT_EQ(sent.size(), 101u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(sent[i + 1].body["event_id"], ids[i].Hex()) << i;
}

TEST(Client, RateLimitsHoldForTheirTimeAndDropWhatFallsDue) {
  struct Case {
    std::string name;
    Reply reply;
    Clock::duration limited;  // for events; 0: not at all
  } cases[] = {
      {"a bare 429", Reply::TooManyRequests(), 60s},
      {"429 with Retry-After", Reply::TooManyRequests("5"), 5s},
      {"429 whose rate-limit header wins over Retry-After",
       Reply::TooManyRequests("100", "7:error:organization"), 7s},
      {"a success with a rate-limit header for everything",
       {.headers = {{"X-Sentry-Rate-Limits", "30::key"}}},
       30s},
      {"429 for other categories only",
       Reply::TooManyRequests(std::nullopt, "600:transaction;session:key"), 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    server->AnswerNext({c.reply});
    DiagnosticLines lines;
    FakeClock clock;
    ClientOptions o = OptionsFor(*server, &lines);
    o.clock = clock.Func();
    auto client = NewClient(o);
    client->CaptureEvent({.message = "answered with a limit"});
    ASSERT_TRUE(client->Flush(10s));
    ASSERT_EQ(server->RequestCount(), 1u);
    if (c.limited > 0s) {
      clock.Advance(c.limited - 1s);
      const EventId held = client->CaptureEvent({.message = "due while limited"});
      ASSERT_TRUE(client->Flush(10s));
      EXPECT_EQ(server->RequestCount(), 1u);
      EXPECT_TRUE(
          lines.Has(fmt::format("event {} dropped: rate limited for another 1 s", held.Hex())));
      clock.Advance(2s);
    }
    const EventId after = client->CaptureEvent({.message = "due after the limit"});
    ASSERT_TRUE(client->Flush(10s));
    ASSERT_EQ(server->RequestCount(), 2u);
    EXPECT_EQ(Decode(server->Requests()[1]).body["event_id"], after.Hex());
  }
}

TEST(Client, AFailedRequestDropsOnlyItsOwnEvent) {
  struct Case {
    std::string name;
    Reply reply;
    std::string says;  // about the first event
  } cases[] = {
      {"server error", Reply::Status(500), "the server answered 500"},
      {"unavailable", Reply::Status(503), "the server answered 503: {\"detail\""},
      {"refused", Reply::Status(400), "the server answered 400"},
      {"garbage", Reply::Garbage(), "request failed"},
      {"a 10 MB body", Reply::Huge(), "sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    server->AnswerNext({c.reply});
    DiagnosticLines lines;
    auto client = NewClient(OptionsFor(*server, &lines));
    const EventId first = client->CaptureEvent({.message = "first"});
    const EventId second = client->CaptureEvent({.message = "second"});
    ASSERT_TRUE(client->Flush(10s));
    const auto sent = DecodeAll(*server);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body["event_id"], second.Hex());
    EXPECT_TRUE(lines.Has(fmt::format("event {} {}", first.Hex(), c.says)) ||
                lines.Has(fmt::format("event {} dropped: {}", first.Hex(), c.says)));
    EXPECT_TRUE(lines.Has(fmt::format("event {} sent", second.Hex())));
  }
}

TEST(Client, AnUnreachableServerDropsTheEvent) {
  int port;
  {
    auto gone = StartServer();
    port = gone->port();
  }
  DiagnosticLines lines;
  ClientOptions o{.dsn = fmt::format("http://public@127.0.0.1:{}/42", port),
                  .debug = true,
                  .diagnostic = lines.Func()};
  auto client = NewClient(o);
  const EventId id = client->CaptureEvent({.message = "nowhere to go"});
  EXPECT_TRUE(client->Flush(10s));
  EXPECT_TRUE(lines.Has(fmt::format("event {} dropped: request failed", id.Hex())));
}

TEST(Client, AHangingServerHoldsUpNeitherCaptureNorFlushNorClose) {
  auto server = StartServer();
  server->Answer(Reply::Hang());
  DiagnosticLines lines;
  ClientOptions o = OptionsFor(*server, &lines);
  o.request_timeout = 60s;  // only the close can end the request under way
  auto client = NewClient(o);
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) client->CaptureEvent({.message = "waits"});
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(server->WaitForRequests(1, 10s));

  const auto flush_start = Clock::now();
  EXPECT_FALSE(client->Flush(200ms));
  EXPECT_LT(Clock::now() - flush_start, 5s);

  const auto close_start = Clock::now();
  client->Close(200ms);
  EXPECT_LT(Clock::now() - close_start, 5s);
  EXPECT_TRUE(lines.Has("9 queued events dropped at close"));
  EXPECT_TRUE(lines.Has("abandoned"));
  EXPECT_TRUE(client->Flush(0s));
  EXPECT_EQ(server->RequestCount(), 1u);

  const EventId late = client->CaptureEvent({.message = "after the close"});
  EXPECT_TRUE(lines.Has(fmt::format("event {} dropped: the client is closed", late.Hex())));
}

TEST(Client, CloseDeliversWhatIsQueuedWhenTheServerAnswers) {
  auto server = StartServer();
  auto client = NewClient(OptionsFor(*server));
  for (int i = 0; i < 20; ++i) client->CaptureEvent({.message = "queued"});
  client->Close(10s);
  EXPECT_EQ(server->RequestCount(), 20u);
}

TEST(Client, DiagnosticsStayQuietWithoutDebug) {
  auto server = StartServer();
  DiagnosticLines lines;
  ClientOptions o = OptionsFor(*server, &lines);
  o.debug = false;
  o.dsn = "http://public@127.0.0.1:1/42";
  auto client = NewClient(o);
  client->CaptureEvent({.message = "fails quietly"});
  EXPECT_TRUE(client->Flush(10s));
  EXPECT_TRUE(lines.Lines().empty());
}

}  // namespace
}  // namespace vexo::errorreport::client
