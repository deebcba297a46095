// The error-report client: prepares captured events (defaults, sampling, the
// last-step hook, on the capturing thread) and hands them to the sender's
// background task. Capturing never waits for the network.
//
//   ClientOptions o;
//   o.dsn = dsn;  // empty: SENTRY_DSN
//   o.client_version = Version;
//   o.before_send = [](Event& e) { return Keep(e); };
//   ASSIGN_OR_RETURN(auto client, Client::New(std::move(o)));
//   Hub::Global()->BindClient(client);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "errorreport/client/diagnostics.h"
#include "errorreport/client/dsn.h"
#include "errorreport/client/event.h"

namespace vexo::errorreport::client {

class Sender;

struct ClientOptions {
  // Empty: the environment variable SENTRY_DSN. When both are empty the
  // client works but sends nothing.
  std::string dsn{};
  // The client's own messages go to `diagnostic` (as "[Sentry] ...", one
  // line a call) only while debug is set. The function may be called from
  // any thread, also a capturing one; it must not block or capture.
  bool debug = false;
  DiagnosticFunc diagnostic{};
  // Attach the capturing thread's stack to every event that has no stack
  // of its own: capture_stacktrace gives it (the client cannot walk stacks).
  bool attach_stacktrace = false;
  std::function<Stacktrace()> capture_stacktrace{};
  std::string release{};
  // Empty: the environment variable SENTRY_ENVIRONMENT.
  std::string environment{};
  // Sent as it stands; nothing else (the host name in particular) is put in
  // its place when it is empty.
  std::string server_name{};
  // The version in "sentry_client=vexo-transfer-util/{version}".
  std::string client_version{};
  // Share of events sent, 0 to 1.
  double sample_rate = 1.0;
  // Off: spans are made and propagate their trace, but are never sent.
  bool enable_tracing = false;
  double traces_sample_rate = 1.0;
  // The last step before an event is queued, on the capturing thread (so
  // on several at once), after the scope and the defaults are applied: it
  // may change the event, and drops it by returning false.
  std::function<bool(Event& event)> before_send{};
  // Every request ends after these, whatever the server does.
  Clock::duration connect_timeout = std::chrono::seconds(2);
  Clock::duration request_timeout = std::chrono::seconds(5);
  // The clock of the rate limits; empty: the steady clock. For tests.
  std::function<Clock::time_point()> clock{};
};

class Client {
 public:
  // A malformed DSN, a sample rate outside 0 to 1, or a version that cannot
  // go into a header is an error. Starts the sending task unless there is no
  // DSN.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  // Ends the sending task without waiting for what is queued: Flush or
  // Close first to deliver it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The options as given, with the DSN and environment from the
  // environment variables when they were empty.
  const ClientOptions& options() const { return options_; }
  // Null when there is no DSN.
  const Dsn* dsn() const { return dsn_ ? &*dsn_ : nullptr; }

  // Completes the event (id, time, platform, release, environment, server
  // name, the os/device/runtime contexts where the event lacks them, the
  // attached stack), samples it, runs before_send and queues it. The event's
  // id, or the nil id when sampling or before_send dropped it; a queued
  // event may still be dropped by the sender (full queue, rate limit,
  // failed request). Never blocks on the network.
  EventId CaptureEvent(Event event);

  // Waits until every queued event has been dealt with (sent or dropped),
  // or until the timeout passes or ctx ends; whether everything was.
  bool Flush(Clock::duration timeout);
  bool Flush(const Context& ctx);

  // Takes no more events, gives those queued until the timeout to be sent,
  // then ends the sending task, abandoning a request under way. Returns
  // soon after the timeout at the latest.
  void Close(Clock::duration timeout);

 private:
  Client(ClientOptions options, std::optional<Dsn> dsn, std::shared_ptr<Sender> sender);
  void complete(Event& event) const;
  bool sampled() const;

  const ClientOptions options_;
  const std::optional<Dsn> dsn_;
  const std::shared_ptr<Sender> sender_;
  const Diagnostics diagnostics_;
  const std::map<std::string, nlohmann::json> default_contexts_;
};

}  // namespace vexo::errorreport::client
