// What a report carries: an event (an error, a message, or the timing of an
// operation, a transaction) and the pieces it is made of, in plain values
// that the last step before sending may inspect and change. EventJson gives
// the body the service ingests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errorreport/client/ids.h"

namespace vexo::errorreport::client {

using SystemTime = std::chrono::system_clock::time_point;

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };

// "debug", "info", "warning", "error", "fatal".
std::string_view LevelName(Level level);

// One frame of a stack trace. Empty texts and zero numbers are left out of
// the body.
struct Frame {
  std::string function{};
  std::string module{};
  std::string filename{};
  int lineno = 0;
  uint64_t instruction_addr = 0;
};

// Frames run from the outermost call to the innermost (the frame that
// raised or captured comes last), the order the service expects.
using Stacktrace = std::vector<Frame>;

struct Exception {
  std::string type{};
  std::string value{};  // the error's text
  std::string module{};
  Stacktrace stacktrace{};
};

// A thread's stack at the time of the capture; what an event without an
// exception carries when stack traces are attached.
struct Thread {
  std::string id{};
  std::string name{};
  bool current = false;
  bool crashed = false;
  Stacktrace stacktrace{};
};

// The HTTP request an event happened in.
struct Request {
  std::string method{};
  std::string url{};
  std::string query_string{};
  std::string data{};
  std::string cookies{};
  std::map<std::string, std::string> headers{};
  std::map<std::string, std::string> env{};
};

struct Breadcrumb {
  std::string type{};  // empty: "default"
  std::string category{};
  std::string message{};
  Level level = Level::kInfo;
  nlohmann::json data = nlohmann::json::object();
  SystemTime timestamp{};  // unset: the time it is added to a scope
};

enum class Sampled { kUndecided, kNo, kYes };

// A finished span, as a transaction carries it.
struct SpanRecord {
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};  // nil for a trace's first span
  std::string op{};
  std::string description{};
  std::string status{};
  SystemTime start{};
  SystemTime end{};
  std::map<std::string, std::string> tags{};
  std::map<std::string, nlohmann::json> data{};
};

enum class EventType { kEvent, kTransaction };

struct Event {
  EventType type = EventType::kEvent;
  EventId event_id{};      // nil: a new one is given at capture
  SystemTime timestamp{};  // unset: the time of capture
  Level level = Level::kError;
  std::string message{};
  std::string release{};
  std::string environment{};
  std::string server_name{};
  std::string transaction{};  // the name of the operation the event belongs to
  std::map<std::string, std::string> tags{};
  // Each context is an object: "os", "device", "runtime", "trace" and any
  // the caller adds.
  std::map<std::string, nlohmann::json> contexts{};
  std::map<std::string, nlohmann::json> extra{};
  std::vector<Exception> exceptions{};  // innermost cause first, as the service expects
  std::vector<Thread> threads{};
  std::optional<Request> request{};
  std::vector<Breadcrumb> breadcrumbs{};  // oldest first
  // Transactions only: when the operation started, and its finished spans
  // other than its own (whose values are in contexts["trace"]).
  SystemTime start_timestamp{};
  std::vector<SpanRecord> spans{};
};

// The event's body in the service's ingestion format, "platform" "native".
nlohmann::json EventJson(const Event& event);

// RFC 3339 in UTC with microseconds: "2024-05-01T09:30:05.123456Z".
std::string FormatTimestamp(SystemTime t);

}  // namespace vexo::errorreport::client
