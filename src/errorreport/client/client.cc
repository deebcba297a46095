#include "errorreport/client/client.h"

#include <sys/utsname.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "errorreport/client/sender.h"

namespace vexo::errorreport::client {

namespace {

using json = nlohmann::json;

std::string fromEnvironment(const std::string& given, const char* variable) {
  if (!given.empty()) return given;
  const char* v = std::getenv(variable);
  return v ? v : "";
}

std::string osVersion(const utsname& u) {
#if defined(__APPLE__)
  char version[64] = "";
  size_t size = sizeof version;
  if (sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) == 0) return version;
#endif
  return u.release;
}

// What every event says about where it comes from. The node name is left
// out: the host name must not leave the machine.
std::map<std::string, json> defaultContexts() {
  utsname u{};
  uname(&u);
  const std::string sysname = u.sysname;
  json os = {{"name", sysname == "Darwin" ? "macOS" : sysname},
             {"version", osVersion(u)},
             {"kernel_version", u.release}};
  json device = {{"arch", u.machine}, {"processor_count", sysconf(_SC_NPROCESSORS_ONLN)}};
  json runtime = {
      {"name", "c++"}, {"version", std::to_string(__cplusplus)}, {"compiler", __VERSION__}};
  return {{"os", os}, {"device", device}, {"runtime", runtime}};
}

bool validRate(double r) { return std::isfinite(r) && r >= 0 && r <= 1; }

bool validVersion(std::string_view v) {
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view(".-+_~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void attachStacktrace(Event& e, const Stacktrace& frames) {
  if (frames.empty() || e.type != EventType::kEvent) return;
  if (!e.exceptions.empty()) {
    if (e.exceptions.back().stacktrace.empty()) e.exceptions.back().stacktrace = frames;
  } else if (e.threads.empty()) {
    e.threads.push_back({.current = true, .stacktrace = frames});
  }
}

bool hasStack(const Event& e) {
  if (!e.exceptions.empty()) return !e.exceptions.back().stacktrace.empty();
  return !e.threads.empty();
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  options.dsn = fromEnvironment(options.dsn, "SENTRY_DSN");
  options.environment = fromEnvironment(options.environment, "SENTRY_ENVIRONMENT");
  if (options.client_version.empty()) options.client_version = "unknown";
  if (!validVersion(options.client_version)) {
    return Errorf("the client version may hold only letters, digits and . - + _ ~");
  }
  if (!validRate(options.sample_rate) || !validRate(options.traces_sample_rate)) {
    return Errorf("sample rates must lie between 0 and 1");
  }
  if (!options.clock) options.clock = [] { return Clock::now(); };
  const Diagnostics diagnostics(options.debug, options.diagnostic);
  std::optional<Dsn> dsn;
  std::shared_ptr<Sender> sender;
  if (!options.dsn.empty()) {
    ASSIGN_OR_RETURN(dsn, Dsn::Parse(options.dsn));
    ASSIGN_OR_RETURN(sender, Sender::Start({.dsn = *dsn,
                                            .client_version = options.client_version,
                                            .http = {.connect_timeout = options.connect_timeout,
                                                     .request_timeout = options.request_timeout},
                                            .clock = options.clock,
                                            .diagnostics = diagnostics}));
    diagnostics.Printf("sending to {}", dsn->EnvelopeUrl());
  } else {
    diagnostics.Print("no DSN: events are not sent");
  }
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(dsn), std::move(sender)));
}

Client::Client(ClientOptions options, std::optional<Dsn> dsn, std::shared_ptr<Sender> sender)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      sender_(std::move(sender)),
      diagnostics_(options_.debug, options_.diagnostic),
      default_contexts_(defaultContexts()) {}

Client::~Client() {
  if (sender_) sender_->Close(Clock::duration::zero());
}

void Client::complete(Event& e) const {
  if (e.event_id.IsNil()) e.event_id = EventId::Random();
  if (e.timestamp == SystemTime{}) e.timestamp = std::chrono::system_clock::now();
  if (e.release.empty()) e.release = options_.release;
  if (e.environment.empty()) e.environment = options_.environment;
  if (e.server_name.empty()) e.server_name = options_.server_name;
  for (const auto& [name, context] : default_contexts_) e.contexts.emplace(name, context);
  if (options_.attach_stacktrace && options_.capture_stacktrace && !hasStack(e)) {
    attachStacktrace(e, options_.capture_stacktrace());
  }
}

bool Client::sampled() const {
  const double rate = options_.sample_rate;
  return rate >= 1 || (rate > 0 && detail::RandomUnit() < rate);
}

EventId Client::CaptureEvent(Event event) {
  complete(event);
  // Transactions were sampled when their trace began.
  if (event.type == EventType::kEvent && !sampled()) {
    diagnostics_.Printf("event {} dropped by sampling", event.event_id.Hex());
    return {};
  }
  if (options_.before_send && !options_.before_send(event)) {
    diagnostics_.Printf("event {} dropped before sending", event.event_id.Hex());
    return {};
  }
  const EventId id = event.event_id;
  if (sender_) sender_->Enqueue(std::move(event));
  return id;
}

bool Client::Flush(Clock::duration timeout) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  const bool drained = Flush(ctx);
  cancel();
  return drained;
}

bool Client::Flush(const Context& ctx) { return !sender_ || sender_->Flush(ctx); }

void Client::Close(Clock::duration timeout) {
  if (sender_) sender_->Close(timeout);
}

}  // namespace vexo::errorreport::client
