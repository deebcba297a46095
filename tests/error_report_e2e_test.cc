// Error reporting as the application drives it: EnableSentry and
// DisableSentry on the built daemon, errors it logs while serving ordinary
// calls, and what the recording report server receives from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "report_server/envelope_reader.h"
#include "report_server/report_server_process.h"
#include "transfer_e2e_support.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using nlohmann::json;
using report_server::HttpRequest;
using report_server::ReportServerProcess;

// The process id and a random number make the text unlikely to occur by chance, so finding it in a
// report means that it leaked. For "a", process 41 and random number 7 it gives "azq41x7".
std::string uniqueToken(const std::string& what) {
  std::random_device rd;
  return what + "zq" + std::to_string(getpid()) + "x" + std::to_string(rd());
}

struct Settings {
  std::string dsn;
  std::string environment;
  std::string customer;
};

// Returns the call's status unchecked, because one test expects a refusal. Each call goes over a
// channel of its own.
grpc::Status enable(const DaemonProcess& d, const Settings& s) {
  pb::SentryConfig cfg;
  cfg.set_backenddsn(s.dsn);
  cfg.set_environment(s.environment);
  cfg.set_customerid(s.customer);
  cfg.set_debug(true);
  grpc::ClientContext ctx;
  google::protobuf::Empty out;
  return d.VexoUtil()->EnableSentry(&ctx, cfg, &out);
}

grpc::Status disable(const DaemonProcess& d) {
  grpc::ClientContext ctx;
  google::protobuf::Empty in, out;
  return d.VexoUtil()->DisableSentry(&ctx, in, &out);
}

// Tests count these lines and expect as many events, so they need not know how many errors one
// failing call logs.
std::vector<std::string> errorLines(const DaemonProcess& d) {
  return LinesWith(d.Log(), {"level=error"});
}

// Hashing a file that does not exist logs errors that carry the failure,
// its path among the fields.
void hashMissing(const DaemonProcess& d, const TempDir& dir, const std::string& token,
                 std::chrono::seconds deadline = std::chrono::seconds(60)) {
  // The token names a folder that was never created, so the path can't exist. The failure still
  // arrives as one ordinary reply on a stream that ends OK, so only the log shows an error. The
  // assertions return from this helper alone, and the calling test goes on.
  const auto out =
      RunStream(*d.FileUtil(), &pb::FileUtil::Stub::GetHash,
                {HashRequest(dir.File(token + "/missing.png"), "r-" + token)}, deadline);
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_EQ(out.replies.size(), 1u);
}

// A file root that is a plain file logs an error without an error field.
void setRootToFile(const DaemonProcess& d, const TempDir& dir, const std::string& token) {
  const std::string file = dir.File(token + ".txt");
  // The token is in both the file's name and its content, so a leak of either would be found.
  WriteFile(file, "not a folder " + token);
  pb::Directory req;
  req.set_path(file);
  grpc::ClientContext ctx;
  google::protobuf::Empty out;
  EXPECT_FALSE(d.FileUtil()->SetFileRoot(&ctx, req, &out).ok());
}

// Every event the server received, in order of arrival.
std::vector<json> events(const ReportServerProcess& server) {
  std::vector<json> out;
  for (const HttpRequest& r : server.Requests()) {
    // An envelope that can't be parsed fails the test but is then skipped, so the remaining
    // requests are still examined. Items of other types are passed over.
    auto envelope = report_server::ParseEnvelope(r.body);
    EXPECT_TRUE(envelope.ok()) << envelope.error().Message();
    if (!envelope.ok()) continue;
    for (const auto& item : envelope->items) {
      if (item.header.value("type", "") == "event") out.push_back(json::parse(item.payload));
    }
  }
  return out;
}

// Joins request line, headers and body, so that a search for leaked text covers everything that
// was sent and not just the parsed events.
std::string rawBytes(const ReportServerProcess& server) {
  std::string raw;
  for (const HttpRequest& r : server.Requests()) {
    raw += r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.headers) raw += k + ": " + v + "\n";
    raw += r.body + "\n";
  }
  return raw;
}

bool isException(const json& e) { return e.contains("exception"); }

std::string messageOf(const json& e) {
  if (!e.contains("message")) return "";
  const json& m = e["message"];
  // The message may be a plain string or an object that holds its text under "formatted". With
  // neither, the result is empty.
  return m.is_string() ? m.get<std::string>() : m.value("formatted", "");
}

// Members are destroyed in reverse order, so the daemon is stopped before the report server it
// sends to.
class ErrorReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0) << server_.Journal();
    ASSERT_TRUE(daemon_.WaitServing());
  }

  // Waits for n events in all and gives them back.
  std::vector<json> waitEvents(size_t n) {
    // This counts requests, while the result holds events. Callers compare its size with n, which
    // also fails if more events arrived than errors were logged.
    EXPECT_TRUE(server_.WaitForRequests(n)) << "requests: " << server_.Requests().size();
    return events(server_);
  }

  ReportServerProcess server_;
  DaemonProcess daemon_;
  TempDir dir_;
};

TEST_F(ErrorReportE2E, ErrorEntriesBecomeScrubbedEventsWithTheGivenSettings) {
  EXPECT_TRUE(HasAll(daemon_.Stderr(), {"sentry enabled build"}));
  const std::string customer = uniqueToken("customer");
  ASSERT_TRUE(enable(daemon_, {server_.Dsn(), "qa-e2e", customer}).ok());
  // Nothing was logged as an error so far, so every error line counted below comes from the two
  // calls that follow and should have its event.
  ASSERT_TRUE(errorLines(daemon_).empty());

  const std::string hash_token = uniqueToken("hashpath");
  const std::string root_token = uniqueToken("rootpath");
  hashMissing(daemon_, dir_, hash_token);
  setRootToFile(daemon_, dir_, root_token);

  const auto lines = errorLines(daemon_);
  size_t with_error = 0;
  // HasAll's result adds 0 or 1.
  for (const auto& l : lines) with_error += HasAll(l, {"error="});
  ASSERT_GT(with_error, 0u);
  // Strictly more lines than those with an error field: at least one entry has none, so both
  // branches of the loop below are exercised.
  ASSERT_GT(lines.size(), with_error);
  // The events of the info and debug lines logged meanwhile would have
  // been queued before those of the later error lines.
  const auto got = waitEvents(lines.size());
  ASSERT_EQ(got.size(), lines.size());

  size_t exceptions = 0;
  const std::regex hashed("RedactedHash:[0-9a-f]{64}");
  for (const json& e : got) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["tags"]["customer_id"], customer);
    EXPECT_EQ(e["release"], "9.0.0-qa");
    EXPECT_EQ(e["environment"], "qa-e2e");
    EXPECT_TRUE(std::regex_match(e.value("server_name", ""), hashed));
    // Breadcrumbs may be missing, empty, or hold an empty "values" list. Only a list with entries
    // fails.
    EXPECT_FALSE(e.contains("breadcrumbs") && !e["breadcrumbs"].empty() &&
                 !e["breadcrumbs"].value("values", json::array()).empty());
    if (isException(e)) {
      ++exceptions;
      const json& values = e["exception"]["values"];
      ASSERT_EQ(values.size(), 1u);
      EXPECT_NE(values[0].value("type", ""), "");
      // The type is kept but the error's text has to be empty, as it could carry the path.
      EXPECT_EQ(values[0].value("value", ""), "");
      EXPECT_EQ(e["level"], "error");
      // The stack of the thread that logged, named, without the logger's
      // and the reporting machinery's own frames, files as the tree names
      // them.
      const json frames =
          values[0].value("stacktrace", json::object()).value("frames", json::array());
      EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const json& f) {
        return f.value("function", "").find("vexo::") != std::string::npos;
      }));
      for (const json& f : frames) {
        const std::string function = f.value("function", "");
        // rfind with position 0 looks only at the start of the string, so it returns 0 exactly
        // when the name begins with the prefix.
        EXPECT_NE(function.rfind("vexo::log::", 0), 0u) << function;
        EXPECT_NE(function.rfind("vexo::errorreport::", 0), 0u) << function;
        const std::string file = f.value("filename", "");
        EXPECT_TRUE(file.empty() || file.rfind("src/", 0) == 0) << file;
      }
    } else {
      // An entry without an error is sent under one fixed text in place of its own message.
      EXPECT_EQ(messageOf(e), "unknown event");
    }
  }
  EXPECT_EQ(exceptions, with_error);

  const std::string raw = rawBytes(server_);
  char host[256] = {};
  // Passing one byte less leaves the last zero in place, so the name is terminated even if it was
  // cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // Besides the two tokens and the folder, this looks for pieces of the errors' own wording. The
  // host name is searched with a closing quote, as the end of a JSON string, since a short name
  // alone could turn up inside other text.
  for (const std::string& secret : {hash_token, root_token, dir_.path(), std::string("could not"),
                                    std::string("missing.png"), std::string(host) + "\""}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ErrorReportE2E, DisableStopsSendingAndAFreshEnableAppliesItsSettings) {
  ASSERT_TRUE(enable(daemon_, {server_.Dsn(), "first", "customer-1"}).ok());
  hashMissing(daemon_, dir_, uniqueToken("a"));
  // The error lines are counted after the reply, and the events are awaited before reporting goes
  // off, so nothing of the first phase is still on its way.
  size_t expected = errorLines(daemon_).size();
  ASSERT_EQ(waitEvents(expected).size(), expected);

  ASSERT_TRUE(disable(daemon_).ok());
  EXPECT_TRUE(daemon_.WaitLog("disabling Sentry"));
  const size_t before_off = errorLines(daemon_).size();
  hashMissing(daemon_, dir_, uniqueToken("b"));
  const size_t while_off = errorLines(daemon_).size() - before_off;
  // Errors must really have been logged while reporting was off, or the absence of their events
  // would prove nothing.
  ASSERT_GT(while_off, 0u);

  ASSERT_TRUE(enable(daemon_, {server_.Dsn(), "second", "customer-2"}).ok());
  // Enabling again while running keeps what the one before set.
  ASSERT_TRUE(enable(daemon_, {server_.Dsn(), "third", "customer-3"}).ok());
  EXPECT_TRUE(daemon_.WaitLog("sentry already running; aborting"));
  const size_t before_on = errorLines(daemon_).size();
  hashMissing(daemon_, dir_, uniqueToken("c"));
  const size_t while_on = errorLines(daemon_).size() - before_on;

  // Delivery keeps the order of capture: had anything of the time reporting
  // was off been queued, it would come before these.
  auto got = waitEvents(expected + while_on);
  ASSERT_EQ(got.size(), expected + while_on);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].dump());
    // With two events from the first phase and two from the last, indexes 0 and 1 must carry
    // "first" and indexes 2 and 3 "second". An event from the time between would shift the order
    // or raise the count.
    const bool first = i < expected;
    EXPECT_EQ(got[i]["environment"], first ? "first" : "second");
    EXPECT_EQ(got[i]["tags"]["customer_id"], first ? "customer-1" : "customer-2");
  }
}

TEST_F(ErrorReportE2E, AMalformedDsnIsRefusedAndLeavesReportingOff) {
  const auto status = enable(daemon_, {"not-a-dsn", "bad", "customer"});
  // The caller is told of the refusal through the status and a message that isn't empty.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(status.error_message(), "");
  hashMissing(daemon_, dir_, uniqueToken("off"));

  ASSERT_TRUE(enable(daemon_, {server_.Dsn(), "good", "customer"}).ok());
  // Counted after the errors logged under the refused settings, so an event from one of those
  // would make the total too high.
  const size_t before = errorLines(daemon_).size();
  hashMissing(daemon_, dir_, uniqueToken("on"));
  const size_t after = errorLines(daemon_).size() - before;
  const auto got = waitEvents(after);
  ASSERT_EQ(got.size(), after);
  for (const json& e : got) EXPECT_EQ(e["environment"], "good");
}

TEST(ErrorReportHangingE2E, ASilentEndpointSlowsNeitherCallsNorShutDown) {
  // This server accepts requests but leaves them without an answer.
  ReportServerProcess server({"-answer", "hang"});
  ASSERT_NE(server.port(), 0) << server.Journal();
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.WaitServing());
  TempDir dir;
  ASSERT_TRUE(enable(daemon, {server.Dsn(), "hang", "customer"}).ok());

  // Well inside the client's request time-out: a call waiting for the
  // endpoint would miss its deadline.
  for (int i = 0; i < 5; ++i) {
    hashMissing(daemon, dir, uniqueToken("hang"), std::chrono::seconds(2));
  }
  // Shows that a report was really under way. Without it, the quick calls would also pass with
  // nothing being sent.
  EXPECT_TRUE(server.WaitForRequests(1));

  daemon.Signal(SIGTERM);
  // Zero means that the daemon shut down by itself. Had SIGTERM simply killed it, the status would
  // be 128 + 15 = 143.
  EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(10)), 0);
}

using ErrorReportTransferE2E = TransferE2E;

TEST_F(ErrorReportTransferE2E, TransferConnectionsDialledAfterEnablingCarryTheTrace) {
  ReportServerProcess reports;
  ASSERT_NE(reports.port(), 0) << reports.Journal();
  server_ = StartServer();
  ASSERT_NE(server_->port(), 0) << server_->Journal();
  StartDaemon({server_->CaFile()});
  // Reporting is enabled before the transfer servers are set, because only connections dialled
  // afterwards are expected to carry the trace.
  ASSERT_TRUE(enable(*d_, {reports.Dsn(), "trace", "customer"}).ok());
  SetWorkers(1);
  SetServers({server_.get()});

  const std::string token = uniqueToken("content");
  const std::string path = dir_.File(token + ".up");
  // The token opens the uploaded content, so the last check can tell whether any of that content
  // reached a report.
  WriteFile(path, token + RandomBytes(20000, 7));
  const std::string id = Upload(path);
  ASSERT_TRUE(progress_->WaitState(id, pb::TransferItemProgress::COMPLETE));
  const auto traces = LinesWith(server_->Journal(), {"trace stream="});
  ASSERT_FALSE(traces.empty()) << server_->Journal();
  // regex_match has to cover the whole line, hence the leading ".*". The line must end in 32 hex
  // digits, 16 hex digits and, optionally, a 0 or 1, each in quotes.
  const std::regex values(R"(.*values="[0-9a-f]{32}","[0-9a-f]{16}"(,"[01]")?$)");
  for (const auto& line : traces) EXPECT_TRUE(std::regex_match(line, values)) << line;

  // The calls' trail reaches a later report, without what the calls carried.
  const size_t before = reports.Requests().size();
  hashMissing(*d_, dir_, uniqueToken("after"));
  ASSERT_TRUE(reports.WaitForRequests(before + 1));
  const json last = events(reports).back();
  ASSERT_TRUE(last.contains("breadcrumbs")) << last.dump();
  // A closed list: a breadcrumb with any other text, such as one quoting a path or an id, fails
  // the test.
  const std::set<std::string> allowed = {"calling unary grpc method",
                                         "opening new grpc stream",
                                         "sending grpc message",
                                         "received grpc message",
                                         "received eof",
                                         "unknown error"};
  for (const json& b : last["breadcrumbs"]["values"]) {
    EXPECT_EQ(b["category"], "grpc") << b.dump();
    EXPECT_TRUE(allowed.contains(b.value("message", ""))) << b.dump();
  }
  EXPECT_EQ(rawBytes(reports).find(token), std::string::npos);
}

TEST(ErrorReportRateLimit, NothingIsSentWhileALimitHoldsAndSendingResumesAfterIt) {
  // Each header gets a new server and a new daemon, so a limit from the first round can't affect
  // the second.
  for (const char* header : {"-retry-after", "-rate-limits"}) {
    SCOPED_TRACE(header);
    // The first answer limits sending for two seconds; every later one is OK.
    ReportServerProcess server(
        {"-answer", "429,ok", header, std::string(header) == "-rate-limits" ? "2:error:org" : "2"});
    ASSERT_NE(server.port(), 0) << server.Journal();
    DaemonProcess d;
    ASSERT_TRUE(d.WaitServing());
    TempDir dir;
    ASSERT_TRUE(enable(d, {server.Dsn(), "qa-limits", "c"}).ok());
    hashMissing(d, dir, uniqueToken("first"));
    // The limit starts with the first answer, so that request must have arrived before more errors
    // are logged.
    ASSERT_TRUE(server.WaitForRequests(1));
    // The limit runs from the answer, given as the request arrived.
    const auto limited = std::chrono::steady_clock::now();
    // Errors while the limit holds are dropped, not sent and not kept.
    hashMissing(d, dir, uniqueToken("during"));
    // Half a second short of the limit's end, leaving room for the delay between the answer and
    // the clock reading above.
    std::this_thread::sleep_until(limited + std::chrono::milliseconds(1500));
    EXPECT_EQ(server.Requests().size(), 1u);
    // Now the limit is over. Still one request means that the errors logged meanwhile were dropped
    // and not held back for later.
    std::this_thread::sleep_until(limited + std::chrono::milliseconds(2500));
    EXPECT_EQ(server.Requests().size(), 1u);
    // A new error is needed to show that sending works again, since the earlier ones are gone.
    hashMissing(d, dir, uniqueToken("after"));
    EXPECT_TRUE(server.WaitForRequests(2)) << server.Requests().size();
  }
}

TEST(ErrorReportCrash, AnExceptionEscapingATaskIsReportedFatalWithItsStackBeforeTheEnd) {
  ReportServerProcess server;
  ASSERT_NE(server.port(), 0) << server.Journal();
  // The daemon's environment is copied from this process while it is being constructed, so the
  // variable must be set before that. It is removed right after, so that daemons started later
  // don't inherit it.
  setenv("VEXO_CRASH_TEST_ON_ENABLE", "1", 1);
  DaemonProcess d;
  unsetenv("VEXO_CRASH_TEST_ON_ENABLE");
  ASSERT_TRUE(d.WaitServing());
  ASSERT_TRUE(enable(d, {server.Dsn(), "qa-crash", "c"}).ok());
  // The crash ends the process only once its report is out (or a second has
  // passed).
  const auto status = d.WaitExit();
  ASSERT_TRUE(status.has_value());
  // Either a failing exit code or 128 plus a signal number will do.
  EXPECT_NE(*status, 0);
  std::vector<json> fatal;
  for (const json& e : events(server)) {
    // Other events may arrive as well, but exactly one may be fatal.
    if (e.value("level", "") == "fatal") fatal.push_back(e);
  }
  ASSERT_EQ(fatal.size(), 1u) << rawBytes(server);
  const json& e = fatal[0];
  json frames = json::array();
  // The stack may be attached to the exception or to a thread. Frames from both places are
  // gathered, and one frame in either is enough.
  for (const char* where : {"exception", "threads"}) {
    if (!e.contains(where)) continue;
    for (const json& v : e[where].value("values", json::array())) {
      for (const json& f : v.value("stacktrace", json::object()).value("frames", json::array())) {
        frames.push_back(f);
      }
    }
  }
  EXPECT_FALSE(frames.empty()) << e.dump();
  // Nothing of the crash's text leaves.
  EXPECT_EQ(rawBytes(server).find("crash test"), std::string::npos);
}

}  // namespace
}  // namespace vexo::testing
