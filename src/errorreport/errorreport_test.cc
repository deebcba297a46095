/*
 * Checks what scrubbing removes from an event, how strings are anonymised, how log levels map to
 * report levels, and that hubs stay separate. The main scrubbing tests start from one event with
 * something in each part to be removed, pass it through ScrubEvent and compare what is left, first
 * with the defaults and then with options that keep parts.
 */
#include <gtest/gtest.h>

#include "errorreport/log_hook.h"
#include "errorreport/scrub.h"
#include "errorreport/sentry.h"

namespace vexo::errorreport {
namespace {

using client::Event;
using client::Frame;

// The digests are the known SHA-256 values of "abc" and of empty input, so a change of algorithm,
// letter case or prefix fails here.
TEST(AnonymizeString, IsTheSha256DigestInLowerCaseHex) {
  EXPECT_EQ(AnonymizeString("abc"),
            "RedactedHash:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(AnonymizeString(""),
            "RedactedHash:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ReportLevel, MapsEveryLogLevel) {
  // Seven log levels fall onto five report levels: kPanic joins kFatal, and kTrace joins kDebug.
  const std::pair<log::Level, client::Level> table[] = {
      {log::Level::kPanic, client::Level::kFatal}, {log::Level::kFatal, client::Level::kFatal},
      {log::Level::kError, client::Level::kError}, {log::Level::kWarning, client::Level::kWarning},
      {log::Level::kInfo, client::Level::kInfo},   {log::Level::kDebug, client::Level::kDebug},
      {log::Level::kTrace, client::Level::kDebug},
  };
  for (const auto& [from, to] : table) {
    EXPECT_EQ(ReportLevel(from), to) << log::LevelText(from);
  }
}

// The stack runs from the outermost call to the innermost, so the two logging frames to be removed
// stand at its end. The word "secret" is in the error text, the URL, the query string and a
// header, which lets one search of the serialised event find a leftover in any of them.
Event eventWithEverything() {
  const client::Stacktrace stack = {
      {.function = "main", .module = ""},
      {.function = "vexo::daemon::Hash", .module = "vexo::daemon"},
      {.function = "vexo::log::Entry::Log", .module = "vexo::log::Entry"},
      {.function = "vexo::errorreport::ErrorReportLogHook::Fire",
       .module = "vexo::errorreport::ErrorReportLogHook"},
  };
  Event e;
  e.exceptions = {{.type = "ENOENT", .value = "open /secret/path", .stacktrace = stack}};
  e.threads = {{.id = "1", .stacktrace = stack}};
  e.request = client::Request{.method = "POST",
                              .url = "https://host.example/api/items?token=secret#frag",
                              .query_string = "token=secret",
                              .data = "body",
                              .cookies = "c=1",
                              .headers = {{"Authorization", "secret"}},
                              .env = {{"REMOTE_ADDR", "10.0.0.1"}}};
  e.breadcrumbs = {{.message = "earlier"}};
  return e;
}

std::vector<std::string> functions(const client::Stacktrace& s) {
  std::vector<std::string> out;
  for (const Frame& f : s) out.push_back(f.function);
  return out;
}

TEST(ScrubEvent, RemovesMachineryFramesTextsRequestAndBreadcrumbs) {
  Event e = eventWithEverything();
  ScrubEvent(e);

  const std::vector<std::string> kept = {"main", "vexo::daemon::Hash"};
  // ASSERT ends the test here on a wrong size, as indexing an empty list below would be undefined.
  ASSERT_EQ(e.exceptions.size(), 1u);
  EXPECT_EQ(functions(e.exceptions[0].stacktrace), kept);
  EXPECT_EQ(functions(e.threads[0].stacktrace), kept);
  EXPECT_EQ(e.exceptions[0].type, "ENOENT");
  EXPECT_EQ(e.exceptions[0].value, "");
  ASSERT_TRUE(e.request);
  EXPECT_EQ(e.request->method, "POST");
  EXPECT_EQ(e.request->url, "/api/items");
  EXPECT_EQ(e.request->query_string, "");
  EXPECT_EQ(e.request->data, "");
  EXPECT_EQ(e.request->cookies, "");
  EXPECT_TRUE(e.request->headers.empty());
  EXPECT_TRUE(e.request->env.empty());
  EXPECT_TRUE(e.breadcrumbs.empty());
  EXPECT_EQ(client::EventJson(e).dump().find("secret"), std::string::npos);
}

TEST(ScrubEvent, OptionsPreserveWhatTheyName) {
  Event e = eventWithEverything();
  ScrubEvent(e, {WithPreserveBreadcrumbs(), [](ScrubOptions& o) {
                   o.preserve_errors = true;
                   o.preserve_request = true;
                   // With no modules to exclude, all four frames stay, the two logging ones
                   // included.
                   o.exclude_module_frames.clear();
                 }});
  EXPECT_EQ(e.breadcrumbs.size(), 1u);
  EXPECT_EQ(e.exceptions[0].value, "open /secret/path");
  EXPECT_EQ(e.request->query_string, "token=secret");
  EXPECT_EQ(e.exceptions[0].stacktrace.size(), 4u);
}

TEST(ScrubEvent, CutsUrlsOfEveryShapeToTheirPath) {
  // A URL with a host but no path gives an empty string, not "/".
  const std::pair<std::string, std::string> table[] = {
      {"http://h:8080/a/b?q=1", "/a/b"},
      {"/a/b#x", "/a/b"},
      {"https://h", ""},
      {"/plain", "/plain"},
  };
  for (const auto& [url, path] : table) {
    Event e;
    e.request = client::Request{.method = "GET", .url = url};
    ScrubEvent(e);
    EXPECT_EQ(e.request->url, path) << url;
  }
}

TEST(CloneHub, GivesEachContextAHubWhoseScopesStayItsOwn) {
  const Context parent = CloneHub(Background());
  EXPECT_NE(GetHub(parent), client::Hub::Global());
  GetHub(parent)->AddBreadcrumb({.message = "parent"});

  // Cloned after the parent's breadcrumb was added, so the child starts with a copy of it and its
  // own makes two, while the parent stays at one.
  const Context child = CloneHub(parent);
  ASSERT_NE(GetHub(child), GetHub(parent));
  GetHub(child)->AddBreadcrumb({.message = "child"});

  EXPECT_EQ(GetHub(parent)->CurrentScope().breadcrumbs().size(), 1u);
  EXPECT_EQ(GetHub(child)->CurrentScope().breadcrumbs().size(), 2u);
  // Holds only while nothing else in the process leaves a breadcrumb on the global hub.
  EXPECT_TRUE(client::Hub::Global()->CurrentScope().breadcrumbs().empty());
}

}  // namespace
}  // namespace vexo::errorreport
