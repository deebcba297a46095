// The error-report integration: the switches that turn reporting on and off
// at the application's request, and the helpers the rest of the process
// shares with it. Reports are made from the process log (log_hook.h); what
// leaves the machine is scrubbed at the last step (scrub.h), whatever put it
// into an event.
//
//   if (Error e = errorreport::StartSentry({.dsn = dsn, .release = kVersion})) ...
//   errorreport::StopSentry();  // nothing is sent from then on
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "errorreport/client/hub.h"

namespace vexo::errorreport {

struct SentrySettings {
  // Empty: the environment variable SENTRY_DSN.
  std::string dsn{};
  // Empty: the environment variable SENTRY_ENVIRONMENT.
  std::string environment{};
  // Sent as the tag "customer_id" of every event.
  std::string customer_id{};
  // The client's own diagnostics go to the log at debug level.
  bool debug = false;
  bool anonymise = true;
  // The daemon's version, given by the caller so that this module needs
  // nothing of the daemon.
  std::string release{};
};

// Starts reporting. While reporting runs the call logs "sentry already
// running; aborting" and succeeds, keeping the running settings; after
// StopSentry it starts afresh with a new client. A malformed DSN is an
// error, and reporting stays off.
Error StartSentry(const SentrySettings& settings);

// Stops all sending; the hooks stay in place and discard what they make.
void StopSentry();

// Whether reporting runs.
bool SentryRunning();

// Waits up to `timeout` for queued events to be delivered; true when all
// were (or there is nothing to deliver).
bool FlushSentry(Clock::duration timeout);

// "RedactedHash:" and the SHA-256 digest of the text in 64 lower-case
// hexadecimal digits: a value that can be matched across reports but not
// read.
std::string AnonymizeString(std::string_view text);

// The hub stored in ctx, else the process-wide hub.
std::shared_ptr<client::Hub> GetHub(const Context& ctx);
// A context whose hub is `hub`.
Context WithHub(const Context& ctx, std::shared_ptr<client::Hub> hub);
// ctx with a copy of GetHub(ctx) of its own, so that what one task puts on
// its scopes (breadcrumbs above all) never reaches another task's reports.
Context CloneHub(const Context& ctx);

}  // namespace vexo::errorreport
