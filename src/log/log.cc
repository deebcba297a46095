#include "log/log.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/signal_stack.h"
#include "base/task.h"
#include "log/rotating_writer.h"

namespace vexo::log {

namespace {

constexpr const char* kLogFolder[] = {"Library", "Logs", "Vexo-Client"};
constexpr const char* kLogFileName = "vexo-client-transfer-util.log";

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class StderrWriter : public Writer {
 public:
  vexo::Error Write(std::string_view line) override {
    if (WriteAll(STDERR_FILENO, line)) return {};
    return ErrnoError(errno);
  }
};

// The logger's own troubles: one write per message so they do not split.
void ReportToStderr(std::string_view what, const vexo::Error& err) {
  std::string text(what);
  text += err.Message();
  text += '\n';
  WriteAll(STDERR_FILENO, text);
}

// Read by the fatal-signal handler, so only lock-free atomics.
std::atomic<const std::atomic<int>*> g_crash_descriptor{nullptr};
std::atomic<int32_t> g_crash_utc_offset{0};

void RecordCrash(const std::string& message, const std::string& stack) {
  WithField("Stack", stack).Panic(message);
}

// Crashes of tasks are recorded by this logger whenever it is linked in.
[[maybe_unused]] const bool kCrashReporterInstalled = [] {
  SetCrashReporter(&RecordCrash);
  return true;
}();

void RefreshCrashUtcOffset() {
  // A stale offset after a daylight-saving change still names the right
  // instant, so refreshing at set-up is enough.
  if (auto offset = LocalUtcOffset(std::time(nullptr)); offset.ok()) {
    g_crash_utc_offset.store(*offset, std::memory_order_relaxed);
  }
}

struct FatalSignal {
  int number;
  const char* name;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"},
};

const char* SignalName(int sig) {
  for (const auto& s : kFatalSignals) {
    if (s.number == sig) return s.name;
  }
  return "unknown";
}

void FatalSignalHandler(int sig) {
  const int saved_errno = errno;
  char line[256];
  const size_t n =
      FormatFatalSignalLine(line, sizeof line, static_cast<int64_t>(std::time(nullptr)),
                            g_crash_utc_offset.load(std::memory_order_relaxed), SignalName(sig));
  int fd = STDERR_FILENO;
  if (const std::atomic<int>* source = g_crash_descriptor.load()) {
    if (const int f = source->load(); f >= 0) fd = f;
  }
  WriteAll(fd, std::string_view(line, n));
  errno = saved_errno;
  // The action was reset to the default on entry; raising again ends the
  // process the way the signal would have, also for signals sent by raise().
  ::raise(sig);
}

}  // namespace

// ---- Entry ----

Entry::Entry() : logger_(&StandardLogger()) {}

bool Entry::Enabled(Level level) const { return logger_->IsLevelEnabled(level); }

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  Entry e(*this);
  e.level_ = level;
  e.message_ = msg;
  e.time_ = std::chrono::system_clock::now();
  logger_->Write(e);
}

void Entry::Fatal(std::string_view msg) const {
  Log(Level::kFatal, msg);
  std::fflush(nullptr);
  // Static destructors are skipped on purpose: other tasks are still running.
  _exit(1);
}

// ---- Logger ----

Logger::Logger() : Logger(nullptr) {}

Logger::Logger(std::shared_ptr<Writer> out, Level level)
    : out_(out ? std::move(out) : std::make_shared<StderrWriter>()), level_(level) {}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  if (!out) out = std::make_shared<StderrWriter>();
  std::shared_ptr<Writer> old;
  {
    std::lock_guard l(mu_);
    old = std::exchange(out_, std::move(out));
    PublishCrashDescriptor();
  }
  // `old` is released here, after the signal handler has stopped using it.
}

void Logger::SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  RegisteredHook reg{0, std::move(hook)};
  for (Level level : reg.hook->Levels()) reg.levels |= 1u << static_cast<int>(level);
  std::lock_guard l(mu_);
  auto hooks = hooks_ ? std::make_shared<std::vector<RegisteredHook>>(*hooks_)
                      : std::make_shared<std::vector<RegisteredHook>>();
  hooks->push_back(std::move(reg));
  hooks_ = std::move(hooks);
}

void Logger::Reset() {
  {
    std::lock_guard l(mu_);
    hooks_.reset();
  }
  SetOutput(std::make_shared<StderrWriter>());
  SetLevel(Level::kInfo);
}

void Logger::PublishCrashDescriptor() {
  if (is_process_logger_) g_crash_descriptor.store(out_->CrashDescriptor());
}

void Logger::Write(const Entry& entry) {
  std::shared_ptr<const std::vector<RegisteredHook>> hooks;
  {
    std::lock_guard l(mu_);
    hooks = hooks_;
  }
  if (hooks) {
    const uint32_t bit = 1u << static_cast<int>(entry.level());
    for (const auto& h : *hooks) {
      if ((h.levels & bit) == 0) continue;
      if (vexo::Error err = h.hook->Fire(entry)) ReportToStderr("Failed to fire hook: ", err);
    }
  }

  std::lock_guard l(mu_);
  Result<std::string> line =
      FormatLine(entry.time(), entry.level(), entry.message(), entry.fields());
  if (!line.ok()) {
    ReportToStderr("Failed to obtain reader, ", line.error());
    return;
  }
  if (vexo::Error err = out_->Write(*line)) ReportToStderr("Failed to write to log, ", err);
}

Logger& StandardLogger() {
  // Never destroyed: tasks may still log while the process exits.
  static Logger* const logger = [] {
    auto* l = new Logger();
    l->is_process_logger_ = true;
    std::lock_guard lock(l->mu_);
    l->PublishCrashDescriptor();
    return l;
  }();
  return *logger;
}

void SetOutput(std::shared_ptr<Writer> out) { StandardLogger().SetOutput(std::move(out)); }
void SetLevel(Level level) { StandardLogger().SetLevel(level); }
Level GetLevel() { return StandardLogger().GetLevel(); }
void AddHook(std::shared_ptr<Hook> hook) { StandardLogger().AddHook(std::move(hook)); }

// ---- set-up ----

namespace detail {

std::string getFilepath() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return "";
    home = found->pw_dir;
  }
  std::filesystem::path path(home);
  for (const char* part : kLogFolder) path /= part;
  path /= kLogFileName;
  return path.string();
}

void setLogFlags(const std::string& path) {
  SetOutput(std::make_shared<RotatingWriter>(path));
  SetLevel(Level::kDebug);
}

}  // namespace detail

void InitLog() {
  const std::string path = detail::getFilepath();
  if (path.empty()) return;
  detail::setLogFlags(path);
  RefreshCrashUtcOffset();
}

void InstallFatalSignalHandlers() {
  RefreshCrashUtcOffset();
  // A stack overflow leaves the thread's own stack unusable, so the handler
  // needs this one. Never freed: a crash during exit must still be recorded.
  [[maybe_unused]] static const AltSignalStack* const alt_stack = new AltSignalStack();

  struct sigaction sa {};
  sa.sa_handler = &FatalSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (const auto& s : kFatalSignals) sigaction(s.number, &sa, nullptr);
}

}  // namespace vexo::log
