/*
 * Drives reporting end to end: log entries become events, which a local report server receives and
 * the test reads back as JSON. Reporting is process-wide state, so the order of starts, stops and
 * log calls is what is being tested.
 */
#include "errorreport/sentry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/log.h"
#include "report_server/envelope_reader.h"
#include "report_server/report_server.h"

namespace vexo::errorreport {
namespace {

using nlohmann::json;
using report_server::ReportServer;

std::vector<json> events(const ReportServer& server) {
  std::vector<json> out;
  for (const auto& r : server.Requests()) {
    auto envelope = report_server::ParseEnvelope(r.body);
    if (!envelope.ok()) continue;
    // One envelope may hold several items; only those whose header says "event" are parsed and
    // counted.
    for (const auto& item : envelope->items) {
      if (item.header.value("type", "") == "event") out.push_back(json::parse(item.payload));
    }
  }
  return out;
}

// A task started while reporting ran keeps its copy of the hub when
// reporting is restarted; its errors must still go out with the new
// settings, and none while reporting is off.
TEST(StartSentry, ARestartReachesHubsCopiedBeforeIt) {
  auto server = ReportServer::Start();
  ASSERT_TRUE(server.ok());
  const std::string dsn = (*server)->Dsn();
  ASSERT_FALSE(StartSentry({.dsn = dsn, .environment = "one", .customer_id = "c1"}));
  const Context task = CloneHub(Background());
  const Error failure = Error::Fixed("ErrProbe", "probe text");

  log::WithContext(task).WithError(failure).Error("first");
  // The first event must arrive before the stop, or it could be discarded as made while off.
  ASSERT_TRUE((*server)->WaitForRequests(1, std::chrono::seconds(10)));
  StopSentry();
  log::WithContext(task).WithError(failure).Error("while off");
  ASSERT_FALSE(StartSentry({.dsn = dsn, .environment = "two", .customer_id = "c2"}));
  log::WithContext(task).WithError(failure).Error("second");
  ASSERT_TRUE(FlushSentry(std::chrono::seconds(10)));

  const auto got = events(**server);
  // Two, not three: "while off" must be missing, so index 1 is "second", sent through the hub
  // copied under the first settings.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["environment"], "one");
  EXPECT_EQ(got[1]["environment"], "two");
  EXPECT_EQ(got[1]["tags"]["customer_id"], "c2");
  EXPECT_EQ(got[1]["exception"]["values"][0]["type"], "ErrProbe");
  // Leaves reporting off for whatever test runs next in this process.
  StopSentry();
}

}  // namespace
}  // namespace vexo::errorreport
