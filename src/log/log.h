// The process logger: structured entries (a message plus named fields) at a
// level, written as text lines to standard error until InitLog points the
// logger at the rotating log file.
//
//   log::WithField("Path", p).WithError(err).Error("could not open file");
//   log::WithFields({{"Address", addr}, {"WaitTime", 2s}}).Debug("dialling");
//   log::WithContext(ctx).Infof("{} items queued", n);
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/format.h"

namespace vexo::log {

class Entry;
class Logger;

// Where formatted lines go; each call carries exactly one whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual vexo::Error Write(std::string_view line) = 0;
  // The descriptor a fatal-signal record is appended to, kept current by the
  // writer as it opens and rotates files (negative while none is open). Null:
  // such records go to standard error.
  virtual const std::atomic<int>* CrashDescriptor() const { return nullptr; }
};

// Runs for every entry at one of its levels, before the entry is written.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual vexo::Error Fire(const Entry& entry) = 0;
};

// A log entry under construction: a value, so a partly built entry can be
// kept and extended along different paths without the paths seeing each
// other's fields.
class Entry {
 public:
  // An entry of the process logger.
  Entry();
  explicit Entry(Logger& logger) : logger_(&logger) {}

  Entry WithField(std::string key, FieldValue value) const& {
    return Entry(*this).WithField(std::move(key), std::move(value));
  }
  Entry WithField(std::string key, FieldValue value) && {
    fields_.insert_or_assign(std::move(key), std::move(value));
    return std::move(*this);
  }
  Entry WithFields(const Fields& fields) const& { return Entry(*this).WithFields(fields); }
  Entry WithFields(const Fields& fields) && {
    for (const auto& [k, v] : fields) fields_.insert_or_assign(k, v);
    return std::move(*this);
  }
  // The error goes in the field "error".
  Entry WithError(vexo::Error err) const& { return WithField("error", std::move(err)); }
  Entry WithError(vexo::Error err) && {
    return std::move(*this).WithField("error", std::move(err));
  }
  // Not printed; handed to hooks.
  Entry WithContext(Context ctx) const& { return Entry(*this).WithContext(std::move(ctx)); }
  Entry WithContext(Context ctx) && {
    ctx_ = std::move(ctx);
    return std::move(*this);
  }

  void Log(Level level, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warning(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  // Writes the entry, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg) const;
  // Writes the entry and returns: the crash being recorded ends the process.
  void Panic(std::string_view msg) const { Log(Level::kPanic, msg); }

  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kTrace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warningf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Panicf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kPanic, f, std::forward<Args>(args)...);
  }

  const Fields& fields() const { return fields_; }
  const std::optional<Context>& context() const { return ctx_; }
  // Set when the entry is logged; what hooks see.
  Level level() const { return level_; }
  const std::string& message() const { return message_; }
  std::chrono::system_clock::time_point time() const { return time_; }

 private:
  bool Enabled(Level level) const;

  Logger* logger_;
  Fields fields_;
  std::optional<Context> ctx_;
  Level level_ = Level::kInfo;
  std::string message_;
  std::chrono::system_clock::time_point time_;
};

class Logger {
 public:
  // Standard error, threshold info, no hooks.
  Logger();
  // A null output means standard error, here and in SetOutput.
  explicit Logger(std::shared_ptr<Writer> out, Level level = Level::kInfo);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetOutput(std::shared_ptr<Writer> out);
  void SetLevel(Level level);
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsLevelEnabled(Level level) const { return level <= GetLevel(); }
  void AddHook(std::shared_ptr<Hook> hook);
  // Back to standard error, threshold info and no hooks.
  void Reset();

 private:
  friend class Entry;
  friend Logger& StandardLogger();
  struct RegisteredHook {
    uint32_t levels;  // bit i set: fires for Level(i)
    std::shared_ptr<Hook> hook;
  };

  // Runs the hooks and writes `entry`, whose level, message and time are set.
  void Write(const Entry& entry);
  void PublishCrashDescriptor();

  std::mutex mu_;  // serialises formatting and writing; guards the members below
  std::shared_ptr<Writer> out_;
  std::shared_ptr<const std::vector<RegisteredHook>> hooks_;  // replaced, never changed in place
  std::atomic<Level> level_;
  bool is_process_logger_ = false;
};

// The one logger of the process. Its crash reporter records crashes of tasks
// at panic level with the field "Stack".
Logger& StandardLogger();

void SetOutput(std::shared_ptr<Writer> out);
void SetLevel(Level level);
Level GetLevel();
void AddHook(std::shared_ptr<Hook> hook);

inline Entry WithField(std::string key, FieldValue value) {
  return Entry().WithField(std::move(key), std::move(value));
}
inline Entry WithFields(const Fields& fields) { return Entry().WithFields(fields); }
inline Entry WithError(vexo::Error err) { return Entry().WithError(std::move(err)); }
inline Entry WithContext(Context ctx) { return Entry().WithContext(std::move(ctx)); }

inline void Trace(std::string_view msg) { Entry().Trace(msg); }
inline void Debug(std::string_view msg) { Entry().Debug(msg); }
inline void Info(std::string_view msg) { Entry().Info(msg); }
inline void Warning(std::string_view msg) { Entry().Warning(msg); }
inline void Error(std::string_view msg) { Entry().Error(msg); }
[[noreturn]] inline void Fatal(std::string_view msg) { Entry().Fatal(msg); }
inline void Panic(std::string_view msg) { Entry().Panic(msg); }

template <typename... Args>
void Tracef(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Tracef(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Debugf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Infof(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warningf(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Warningf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Errorf(f, std::forward<Args>(args)...);
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Fatalf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Panicf(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Panicf(f, std::forward<Args>(args)...);
}

// Points the process logger at the log file under the user's home folder
// and lowers its threshold to debug. Without a home folder the logger stays
// on standard error at info.
void InitLog();

// Makes SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT append a panic line
// ("fatal signal", field Signal) to the current log file, or standard error,
// before the signal's default action ends the process. The handler runs on
// an alternate stack of the calling thread, so a stack overflow of that
// thread is recorded too. Call it after InitLog, from the main thread.
void InstallFatalSignalHandlers();

namespace detail {
// $HOME when set and not empty, else the user database's home folder of the
// current user, joined with Library/Logs/Vexo-Client and the file name;
// empty when neither is known.
std::string getFilepath();
// Rotating file at `path` as the process logger's output, threshold debug.
void setLogFlags(const std::string& path);
}  // namespace detail

}  // namespace vexo::log
