// Reports made from the process log: an entry severe enough becomes an
// event of the hub of the entry's context. Capturing only queues the event,
// so logging never waits for the network, but after a fatal entry, when the
// process is about to end, it waits up to a second for delivery.
#pragma once

#include <optional>
#include <vector>

#include "errorreport/client/event.h"
#include "log/log.h"

namespace vexo::errorreport {

// The report level of a log level: panic and fatal are "fatal", trace is
// "debug", the others keep their names.
client::Level ReportLevel(log::Level level);

class ErrorReportLogHook final : public log::Hook {
 public:
  // Entries at this level or more severe become events.
  log::Level event_level = log::Level::kError;
  // Less severe entries at or above this level become breadcrumbs; none
  // while unset.
  std::optional<log::Level> breadcrumb_level{};
  bool enabled = true;
  // Off, an event carries neither the entry's fields nor its message: both
  // may hold paths and texts that must not leave the machine.
  bool include_fields = false;
  bool include_message = false;

  std::vector<log::Level> Levels() const override;
  vexo::Error Fire(const log::Entry& entry) override;

 private:
  void addBreadcrumb(const log::Entry& entry) const;
  void capture(const log::Entry& entry) const;
};

}  // namespace vexo::errorreport
