// What the client's tests share: a record of diagnostic lines, a clock the
// test moves, options pointing at a report server, and the events a server
// received, taken apart.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errorreport/client/client.h"
#include "report_server/envelope_reader.h"
#include "report_server/report_server.h"

namespace vexo::errorreport::client::testing {

using report_server::HttpRequest;
using report_server::Reply;
using report_server::ReportServer;

// Collects lines under a mutex, since they may come from a client's sending task while the test
// reads them. Func() captures this, so the object must outlive every use of the function it
// returns.
class DiagnosticLines {
 public:
  DiagnosticFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool Has(std::string_view text) const {
    std::lock_guard l(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Time stands still until Advance() is called, so a test can step past a time limit without
// sleeping. The count is atomic because another thread may read it meanwhile. Func() captures
// this, so the clock must outlive its users.
class FakeClock {
 public:
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void Advance(Clock::duration d) { ticks_ += d.count(); }
  std::function<Clock::time_point()> Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(std::chrono::hours(1)).count()};
};

// Debug output on, short time-outs, and the version the daemon gives.
inline ClientOptions OptionsFor(const ReportServer& server, DiagnosticLines* lines = nullptr) {
  ClientOptions o;
  o.dsn = server.Dsn();
  o.client_version = "9.0.0-qa";
  o.debug = lines != nullptr;
  if (lines) o.diagnostic = lines->Func();
  o.connect_timeout = std::chrono::seconds(2);
  o.request_timeout = std::chrono::seconds(5);
  return o;
}

// A failure is recorded without ending the test, since gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller then gets null and must check for it.
inline std::shared_ptr<Client> NewClient(ClientOptions o) {
  auto c = Client::New(std::move(o));
  if (!c.ok()) ADD_FAILURE() << c.error().Message();
  return c.ok() ? *c : nullptr;
}

inline std::unique_ptr<ReportServer> StartServer() {
  auto s = ReportServer::Start();
  if (!s.ok()) ADD_FAILURE() << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

// One envelope of one item as a server received it.
struct Sent {
  HttpRequest request{};
  nlohmann::json header{};
  nlohmann::json item_header{};
  std::string payload{};
  nlohmann::json body{};
};

// After a failure the fields filled so far are returned: with two items, for example, request and
// header are set while item_header, payload and body keep their defaults.
inline Sent Decode(const HttpRequest& r) {
  Sent s{.request = r};
  auto e = report_server::ParseEnvelope(r.body);
  if (!e.ok()) {
    ADD_FAILURE() << e.error().Message();
    return s;
  }
  s.header = e->header;
  if (e->items.size() != 1) {
    ADD_FAILURE() << e->items.size() << " items";
    return s;
  }
  s.item_header = e->items[0].header;
  s.payload = e->items[0].payload;
  // The false turns parse exceptions off, so bad JSON yields a discarded value for the check
  // below.
  s.body = nlohmann::json::parse(s.payload, nullptr, false);
  if (s.body.is_discarded()) ADD_FAILURE() << "the body is not JSON";
  return s;
}

inline std::vector<Sent> DecodeAll(const ReportServer& server) {
  std::vector<Sent> out;
  for (const HttpRequest& r : server.Requests()) out.push_back(Decode(r));
  return out;
}

}  // namespace vexo::errorreport::client::testing
