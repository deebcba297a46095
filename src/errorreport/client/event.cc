#include "errorreport/client/event.h"

#include <fmt/format.h>
#include <time.h>

namespace vexo::errorreport::client {

namespace {

using json = nlohmann::json;

void putText(json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

json frameJson(const Frame& f) {
  json j = json::object();
  putText(j, "function", f.function);
  putText(j, "module", f.module);
  putText(j, "filename", f.filename);
  if (f.lineno > 0) j["lineno"] = f.lineno;
  if (f.instruction_addr != 0) j["instruction_addr"] = fmt::format("{:#x}", f.instruction_addr);
  return j;
}

json stacktraceJson(const Stacktrace& frames) {
  json list = json::array();
  for (const Frame& f : frames) list.push_back(frameJson(f));
  return {{"frames", std::move(list)}};
}

json exceptionJson(const Exception& e) {
  json j = json::object();
  putText(j, "type", e.type);
  // An emptied value stays in the body: the service shows the type alone.
  j["value"] = e.value;
  putText(j, "module", e.module);
  if (!e.stacktrace.empty()) j["stacktrace"] = stacktraceJson(e.stacktrace);
  return j;
}

json threadJson(const Thread& t) {
  json j = {{"current", t.current}, {"crashed", t.crashed}};
  putText(j, "id", t.id);
  putText(j, "name", t.name);
  if (!t.stacktrace.empty()) j["stacktrace"] = stacktraceJson(t.stacktrace);
  return j;
}

json requestJson(const Request& r) {
  json j = json::object();
  putText(j, "method", r.method);
  putText(j, "url", r.url);
  putText(j, "query_string", r.query_string);
  putText(j, "data", r.data);
  putText(j, "cookies", r.cookies);
  if (!r.headers.empty()) j["headers"] = r.headers;
  if (!r.env.empty()) j["env"] = r.env;
  return j;
}

json breadcrumbJson(const Breadcrumb& b) {
  json j = {{"timestamp", FormatTimestamp(b.timestamp)},
            {"type", b.type.empty() ? "default" : b.type},
            {"level", LevelName(b.level)}};
  putText(j, "category", b.category);
  putText(j, "message", b.message);
  if (b.data.is_object() && !b.data.empty()) j["data"] = b.data;
  return j;
}

json spanJson(const SpanRecord& s) {
  json j = {{"trace_id", s.trace_id.Hex()},
            {"span_id", s.span_id.Hex()},
            {"start_timestamp", FormatTimestamp(s.start)},
            {"timestamp", FormatTimestamp(s.end)}};
  if (!s.parent_span_id.IsNil()) j["parent_span_id"] = s.parent_span_id.Hex();
  putText(j, "op", s.op);
  putText(j, "description", s.description);
  putText(j, "status", s.status);
  if (!s.tags.empty()) j["tags"] = s.tags;
  if (!s.data.empty()) j["data"] = s.data;
  return j;
}

template <typename T, typename F>
json values(const std::vector<T>& items, F toJson) {
  json list = json::array();
  for (const T& item : items) list.push_back(toJson(item));
  return {{"values", std::move(list)}};
}

void putTransaction(json& j, const Event& e) {
  j["type"] = "transaction";
  j["start_timestamp"] = FormatTimestamp(e.start_timestamp);
  json spans = json::array();
  for (const SpanRecord& s : e.spans) spans.push_back(spanJson(s));
  j["spans"] = std::move(spans);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "error";
}

std::string FormatTimestamp(SystemTime t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(micros / 1'000'000);
  int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

nlohmann::json EventJson(const Event& e) {
  json j = {{"event_id", e.event_id.Hex()},
            {"timestamp", FormatTimestamp(e.timestamp)},
            {"platform", "native"}};
  if (e.type == EventType::kEvent) j["level"] = LevelName(e.level);
  putText(j, "message", e.message);
  putText(j, "release", e.release);
  putText(j, "environment", e.environment);
  putText(j, "server_name", e.server_name);
  putText(j, "transaction", e.transaction);
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.contexts.empty()) j["contexts"] = e.contexts;
  if (!e.extra.empty()) j["extra"] = e.extra;
  if (!e.exceptions.empty()) j["exception"] = values(e.exceptions, exceptionJson);
  if (!e.threads.empty()) j["threads"] = values(e.threads, threadJson);
  if (e.request) j["request"] = requestJson(*e.request);
  if (!e.breadcrumbs.empty()) j["breadcrumbs"] = values(e.breadcrumbs, breadcrumbJson);
  if (e.type == EventType::kTransaction) putTransaction(j, e);
  return j;
}

}  // namespace vexo::errorreport::client
