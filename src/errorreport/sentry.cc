#include "errorreport/sentry.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/hex.h"
#include "base/task.h"
#include "errorreport/client/client.h"
#include "errorreport/grpc_interceptors.h"
#include "errorreport/log_hook.h"
#include "errorreport/scrub.h"
#include "log/log.h"
#include "stack/stack_frames.h"
#include "transfer/rpc_options.h"

namespace vexo::errorreport {

namespace {

std::shared_mutex sentryMu;
bool sentryRunning = false;    // guarded by sentryMu
std::string sentryCustomerID;  // guarded by sentryMu
std::once_flag sentryHooksAdded;
std::vector<uint32_t> dialOptionIDs;  // guarded by sentryMu

const char kHubKey = 0;

// The deepest frames a stack keeps; deeper ones are the machinery of the
// thread pool.
constexpr int kMaxFrames = 64;

// What a frame belongs to: the qualified name of its function without the
// function itself ("vexo::log::Entry" for vexo::log::Entry::Log), which is
// how scrubbing tells the reporting machinery and the logger apart.
std::string frameModule(const std::string& function) {
  const std::string name = function.substr(0, function.find('('));
  const size_t last = name.rfind("::");
  return last == std::string::npos ? std::string() : name.substr(0, last);
}

// The source file of a frame as the tree names it ("src/log/log.cc"): the
// folders above it are those of the machine that built the program.
std::string treePath(const std::string& file) {
  const size_t src = file.rfind("/src/");
  return src == std::string::npos ? std::string() : file.substr(src + 1);
}

// The calling thread's stack, outermost call first, as reports carry it.
client::Stacktrace captureStacktrace() {
  const std::vector<stack::Frame> frames = stack::Current(1, kMaxFrames);
  client::Stacktrace out;
  out.reserve(frames.size());
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    out.push_back({.function = it->function,
                   .module = frameModule(it->function),
                   .filename = treePath(it->file),
                   .lineno = static_cast<int>(it->line),
                   .instruction_addr = it->address});
  }
  return out;
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

void logDiagnostic(std::string_view line) { log::Debug(line); }

bool processEvent(client::Event& event) {
  std::shared_lock l(sentryMu);
  if (!sentryRunning) return false;
  event.tags["customer_id"] = sentryCustomerID;
  ScrubEvent(event, {WithPreserveBreadcrumbs()});
  return true;
}

// Once for the life of the process: hooks cannot be removed, and a
// stopped reporting leaves them to processEvent's discarding.
void addHooks() {
  std::call_once(sentryHooksAdded, [] {
    AddTaskHook(CloneHub);
    log::AddHook(std::make_shared<ErrorReportLogHook>());
  });
}

client::ClientOptions clientOptions(const SentrySettings& s) {
  return client::ClientOptions{
      .dsn = s.dsn,
      .debug = s.debug,
      .diagnostic = logDiagnostic,
      .attach_stacktrace = true,
      .capture_stacktrace = captureStacktrace,
      .release = s.release,
      .environment = s.environment,
      // Whatever the anonymise flag says: the host name often holds a
      // person's name.
      .server_name = AnonymizeString(hostName()),
      .client_version = s.release,
      .enable_tracing = false,
      .traces_sample_rate = 1.0,
      .before_send = processEvent,
  };
}

// Connections dialled from now on carry the interceptor; those made before
// keep what they were made with.
void replaceDialOptions() {
  transfer::RemoveGlobalDialOptions(dialOptionIDs);
  dialOptionIDs = transfer::AddGlobalDialOptions({ClientInterceptorOption()});
}

Error startSentry(const SentrySettings& settings) {
  addHooks();
  replaceDialOptions();
  auto client = client::Client::New(clientOptions(settings));
  if (!client.ok()) return Wrap(client.error(), "could not start error reporting");
  sentryCustomerID = settings.customer_id;
  client::Hub::Global()->BindClient(std::move(client).value());
  return {};
}

}  // namespace

Error StartSentry(const SentrySettings& settings) {
  std::unique_lock l(sentryMu);
  if (sentryRunning) {
    log::Info("sentry already running; aborting");
    return {};
  }
  RETURN_IF_ERROR(startSentry(settings));
  sentryRunning = true;
  return {};
}

void StopSentry() {
  std::unique_lock l(sentryMu);
  if (!sentryRunning) {
    log::Info("sentry not running; aborting");
    return;
  }
  sentryRunning = false;
}

bool SentryRunning() {
  std::shared_lock l(sentryMu);
  return sentryRunning;
}

bool FlushSentry(Clock::duration timeout) { return client::Hub::Global()->Flush(timeout); }

std::string AnonymizeString(std::string_view text) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return "RedactedHash:" + HexString(std::span<const uint8_t>(digest, size));
}

std::shared_ptr<client::Hub> GetHub(const Context& ctx) {
  if (const std::any* v = ctx.Value(&kHubKey)) {
    if (const auto* hub = std::any_cast<std::shared_ptr<client::Hub>>(v)) return *hub;
  }
  return client::Hub::Global();
}

Context WithHub(const Context& ctx, std::shared_ptr<client::Hub> hub) {
  return WithValue(ctx, &kHubKey, std::move(hub));
}

Context CloneHub(const Context& ctx) { return WithHub(ctx, GetHub(ctx)->Clone()); }

}  // namespace vexo::errorreport
