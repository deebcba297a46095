#include "errorreport/log_hook.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "errorreport/sentry.h"

namespace vexo::errorreport {

namespace {

// A fatal entry ends the process right after its hooks have run.
constexpr auto kFatalFlushLimit = std::chrono::seconds(1);

nlohmann::json fieldTexts(const log::Fields& fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : fields) out[key] = value.Text();
  return out;
}

// A task's hub was copied with the client of its time; once reporting has
// been restarted with new settings, the process-wide hub's client is the one
// they belong to.
std::shared_ptr<client::Hub> hubOf(const log::Entry& entry) {
  auto hub = GetHub(entry.context() ? *entry.context() : Background());
  const auto& global = client::Hub::Global();
  if (hub != global) {
    if (auto current = global->client(); current && hub->client() != current) {
      hub->BindClient(std::move(current));
    }
  }
  return hub;
}

}  // namespace

client::Level ReportLevel(log::Level level) {
  switch (level) {
    case log::Level::kPanic:
    case log::Level::kFatal:
      return client::Level::kFatal;
    case log::Level::kError:
      return client::Level::kError;
    case log::Level::kWarning:
      return client::Level::kWarning;
    case log::Level::kInfo:
      return client::Level::kInfo;
    case log::Level::kDebug:
    case log::Level::kTrace:
      return client::Level::kDebug;
  }
  return client::Level::kError;
}

std::vector<log::Level> ErrorReportLogHook::Levels() const {
  return {log::Level::kPanic, log::Level::kFatal, log::Level::kError, log::Level::kWarning,
          log::Level::kInfo,  log::Level::kDebug, log::Level::kTrace};
}

vexo::Error ErrorReportLogHook::Fire(const log::Entry& entry) {
  if (!enabled) return {};
  // Levels compare most severe first.
  if (entry.level() > event_level) {
    addBreadcrumb(entry);
    return {};
  }
  capture(entry);
  if (entry.level() <= log::Level::kFatal) client::Hub::Global()->Flush(kFatalFlushLimit);
  return {};
}

void ErrorReportLogHook::addBreadcrumb(const log::Entry& entry) const {
  if (!breadcrumb_level || entry.level() > *breadcrumb_level) return;
  client::Breadcrumb b{.message = entry.message(), .level = ReportLevel(entry.level())};
  if (include_fields) b.data = fieldTexts(entry.fields());
  hubOf(entry)->AddBreadcrumb(std::move(b));
}

void ErrorReportLogHook::capture(const log::Entry& entry) const {
  auto hub = hubOf(entry);
  if (!hub->client()) return;
  hub->WithScope([&](client::Hub& h) {
    h.ConfigureScope([&](client::Scope& s) {
      if (include_fields) {
        nlohmann::json fields = fieldTexts(entry.fields());
        if (include_message) fields["Log Message"] = entry.message();
        s.SetContext("fields", std::move(fields));
      }
      s.SetLevel(ReportLevel(entry.level()));
    });
    const auto field = entry.fields().find("error");
    const vexo::Error* err = field == entry.fields().end() ? nullptr : field->second.error();
    if (err && *err) {
      // The text goes in too; the last step empties it, as it does for
      // every exception.
      h.CaptureException({.type = std::string(err->Kind()), .value = err->Message()});
    } else {
      h.CaptureMessage(include_message ? entry.message() : "unknown event",
                       ReportLevel(entry.level()));
    }
  });
}

}  // namespace vexo::errorreport
