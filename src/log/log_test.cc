/*
 * Runs log entries through a Logger and compares the text that comes out, after checking the
 * leading time stamp for shape and cutting it off. The EntryTest, LoggerTest and HookTest cases
 * build their own Logger and writer, while the others go through the process-wide logger and HOME,
 * which their fixture puts back after each test. Standard error is caught by StderrCapture, whose
 * Text() ends the capture and returns what was caught. Cases that end the process run in a
 * death-test child, and the parent then judges its exit status, its standard error or the log file
 * it left behind.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "log/capture_writer.h"
#include "log/rotating_writer.h"

namespace vexo::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class FailingWriter : public Writer {
 public:
  vexo::Error Write(std::string_view) override { return vexo::Error::New("disk full"); }
};

// Whether s reads like "2026-12-14T09:30:05+01:00" or "...05Z".
bool IsTimeStamp(std::string_view s) {
  // A 'd' stands for a digit and the other characters for themselves. The 19 characters stop
  // before the zone, which is checked separately.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i])
      return false;
  }
  // The zone is "Z" or six characters such as "+01:00", of which the sign and the colon at index 3
  // are checked but not the digits.
  const std::string_view zone = s.substr(kShape.size());
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':');
}

// The line without its time stamp, which the tests cannot predict.
std::string WithoutTime(const std::string& line) {
  constexpr std::string_view kPrefix = "time=\"";
  // The search starts behind the opening quote, so the first match is the quote and space that
  // close the time stamp.
  const size_t end = line.find("\" ", kPrefix.size());
  if (!line.starts_with(kPrefix) || end == std::string::npos ||
      !IsTimeStamp(std::string_view(line).substr(kPrefix.size(), end - kPrefix.size()))) {
    // A bad line comes back marked instead of empty, so the caller's comparison fails and prints
    // the offending text.
    return "no time stamp: " + line;
  }
  return line.substr(end + 2);
}

// A file that is missing or cannot be opened reads as an empty string, so callers notice it
// through their text comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends this process's standard error into a file for the scope.
class StderrCapture {
 public:
  // The file name depends on the process id alone, so two captures alive at once in a process
  // would share one file. Flushing first sends text still buffered to the old destination instead
  // of the capture file.
  StderrCapture() : path_(fs::temp_directory_path() / ("stderr-" + std::to_string(getpid()))) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Replacing the descriptor itself catches direct writes to it as well as those made through
    // stdio.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  // Runs from both Text() and the destructor; saved_ at -1 marks the work as done, so the second
  // call does nothing. The flush has to come before dup2, while buffered text can still reach the
  // capture file.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer of our own, which
    // afterwards holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "log-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The first entry adds its fields in the reverse of the expected order. Capital letters sort
// before small ones, so "error" comes after "Attempt" and "Path". The second entry also shows that
// WithError stores its value under the key "error".
TEST(EntryTest, FieldOrderDoesNotDependOnInsertionOrder) {
  auto out = std::make_shared<CaptureWriter>();
  Logger logger(out);
  Entry(logger)
      .WithField("error", vexo::Error::New("e"))
      .WithField("Path", "/a")
      .WithField("Attempt", 2)
      .Info("m");
  Entry(logger)
      .WithField("Attempt", 2)
      .WithError(vexo::Error::New("e"))
      .WithFields({{"Path", "/a"}})
      .Info("m");
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(WithoutTime(lines[0]), "level=info msg=m Attempt=2 Path=/a error=e\n");
  EXPECT_EQ(WithoutTime(lines[1]), WithoutTime(lines[0]));
}

// Four lines are logged from the one base entry. Chunk=1 must not show up in the later lines,
// which it would if WithField changed base. Setting TransferItem again replaces 42 with 43 instead
// of adding a second field, and the empty message leaves out msg= altogether.
TEST(EntryTest, EntriesAreValues) {
  auto out = std::make_shared<CaptureWriter>();
  Logger logger(out);
  const Entry base = Entry(logger).WithField("TransferItem", "42");
  base.WithField("Chunk", 1).Info("one");
  base.WithFields({{"Chunk", 2}, {"WaitTime", std::chrono::milliseconds(1500)}}).Info("two");
  base.WithField("TransferItem", "43").Warning("replaced");
  base.Info("");
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(WithoutTime(lines[0]), "level=info msg=one Chunk=1 TransferItem=42\n");
  EXPECT_EQ(WithoutTime(lines[1]), "level=info msg=two Chunk=2 TransferItem=42 WaitTime=1.5s\n");
  EXPECT_EQ(WithoutTime(lines[2]), "level=warning msg=replaced TransferItem=43\n");
  EXPECT_EQ(WithoutTime(lines[3]), "level=info TransferItem=42\n");
}

// A new Logger starts at info, so the first Debug is dropped. Of the six calls three get through:
// the Infof, the Debug after the threshold drops to debug, and the Error after it rises to error.
// "1 of 2" is quoted because it contains spaces.
TEST(LoggerTest, ThresholdHidesLessSevereEntries) {
  auto out = std::make_shared<CaptureWriter>();
  Logger logger(out);
  Entry(logger).Debug("hidden");
  Entry(logger).Infof("{} of {}", 1, 2);
  logger.SetLevel(Level::kDebug);
  Entry(logger).Debug("shown");
  Entry(logger).Trace("hidden");
  logger.SetLevel(Level::kError);
  Entry(logger).Warning("hidden");
  Entry(logger).Error("shown");
  std::vector<std::string> got;
  for (const auto& l : out->Lines()) got.push_back(WithoutTime(l));
  EXPECT_EQ(got, (std::vector<std::string>{"level=info msg=\"1 of 2\"\n", "level=debug msg=shown\n",
                                           "level=error msg=shown\n"}));
}

// StandardLogger() and HOME belong to the whole process, so a test that left either changed would
// affect the ones that follow.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stays without a value when HOME is unset, so TearDown can tell that apart from a HOME that
    // is set but empty.
    if (const char* h = std::getenv("HOME")) home_ = h;
    StandardLogger().Reset();
  }
  void TearDown() override {
    StandardLogger().Reset();
    if (home_) {
      setenv("HOME", home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> home_;
};

TEST_F(ProcessLoggerTest, BeforeInitLogInfoGoesToStderr) {
  StderrCapture capture;
  log::Debug("adding service to kernel");
  log::WithField("Version", "9.0.0-qa").Info("starting the transfer utility");
  const std::string text = capture.Text();
  EXPECT_THAT(text, Not(HasSubstr("adding service")));
  EXPECT_EQ(WithoutTime(text),
            "level=info msg=\"starting the transfer utility\" Version=9.0.0-qa\n");
}

TEST_F(ProcessLoggerTest, InitLogWritesDebugToTheFileUnderHome) {
  TempDir home;
  // Has to precede InitLog(), which would otherwise open the log in the real home folder. The
  // Library folders do not exist under the new one, so finding the file later shows that they were
  // created as well.
  setenv("HOME", home.path().c_str(), 1);
  const fs::path file =
      home.path() / "Library" / "Logs" / "Vexo-Client" / "vexo-client-transfer-util.log";
  EXPECT_EQ(detail::getFilepath(), file.string());
  InitLog();
  EXPECT_EQ(GetLevel(), Level::kDebug);
  StderrCapture capture;
  log::WithField("Service", "Pulse").Debug("adding service to kernel");
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(WithoutTime(ReadFile(file)),
            "level=debug msg=\"adding service to kernel\" Service=Pulse\n");
  StandardLogger().Reset();  // releases the file before the folder goes
}

// HOME set to an empty string must give the same path as HOME not set at all: the one under the
// home folder in the user database.
TEST_F(ProcessLoggerTest, HomeFromUserDatabaseWhenEnvironmentHasNone) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string want =
      (fs::path(pw->pw_dir) / "Library/Logs/Vexo-Client/vexo-client-transfer-util.log").string();
  setenv("HOME", "", 1);
  EXPECT_EQ(detail::getFilepath(), want);
  unsetenv("HOME");
  EXPECT_EQ(detail::getFilepath(), want);
}

// Its address serves as the context key; the value does not matter.
const int kContextKey = 0;

// Keeps a copy of each entry it is given, so a test can look at it after the log call has
// returned. The mutex is needed because ConcurrentEntriesStayWhole logs through one hook from
// several threads.
class RecordingHook : public Hook {
 public:
  RecordingHook(std::vector<Level> levels, vexo::Error result = {})
      : levels_(std::move(levels)), result_(result) {}
  std::vector<Level> Levels() const override { return levels_; }
  vexo::Error Fire(const Entry& entry) override {
    std::lock_guard l(mu_);
    entries_.push_back(entry);
    return result_;
  }
  std::vector<Entry> Entries() {
    std::lock_guard l(mu_);
    return entries_;
  }

 private:
  std::vector<Level> levels_;
  vexo::Error result_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Three entries are logged and the hook sees two, since warning is not among its levels. Panic
// returns to the caller here, so the test can carry on after it. The second recorded entry has no
// context, which shows that the first one's did not stick to the logger.
TEST(HookTest, FiresForItsLevelsWithTheWholeEntry) {
  auto out = std::make_shared<CaptureWriter>();
  Logger logger(out);
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::kError, Level::kPanic});
  logger.AddHook(hook);
  const vexo::Error err = vexo::Error::New("refused");
  const Context ctx = WithValue(Background(), &kContextKey, std::string("request-7"));
  Entry(logger)
      .WithContext(ctx)
      .WithField("Address", "127.0.0.1:9")
      .WithError(err)
      .Error("could not dial");
  Entry(logger).Warning("not for the hook");
  Entry(logger).Panic("crash");

  const auto entries = hook->Entries();
  ASSERT_EQ(entries.size(), 2u);
  const Entry& e = entries[0];
  EXPECT_EQ(e.level(), Level::kError);
  EXPECT_EQ(e.message(), "could not dial");
  // The time is filled in on the way to the hook; a default time_point would mean it was never
  // set.
  EXPECT_NE(e.time(), std::chrono::system_clock::time_point());
  ASSERT_TRUE(e.context().has_value());
  EXPECT_EQ(std::any_cast<std::string>(*e.context()->Value(&kContextKey)), "request-7");
  // Stops the test on null, because the next line dereferences the pointer.
  ASSERT_NE(e.fields().at("error").error(), nullptr);
  EXPECT_EQ(*e.fields().at("error").error(), err);
  EXPECT_EQ(e.fields().at("Address").Text(), "127.0.0.1:9");
  EXPECT_EQ(entries[1].level(), Level::kPanic);
  EXPECT_FALSE(entries[1].context().has_value());
  EXPECT_EQ(out->Lines().size(), 3u);
}

// The hook returns "boom" for the info entry. That has to appear on standard error and must not
// keep the line from the writer.
TEST(HookTest, FailureIsReportedAndTheEntryStillWritten) {
  auto out = std::make_shared<CaptureWriter>();
  Logger logger(out);
  logger.AddHook(
      std::make_shared<RecordingHook>(std::vector<Level>{Level::kInfo}, vexo::Error::New("boom")));
  StderrCapture capture;
  Entry(logger).Info("still here");
  EXPECT_EQ(capture.Text(), "Failed to fire hook: boom\n");
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_EQ(WithoutTime(out->Lines()[0]), "level=info msg=\"still here\"\n");
}

// A hook that logs through its own logger: it runs outside the logger's
// lock, so this neither deadlocks nor interleaves.
class LoggingHook : public Hook {
 public:
  explicit LoggingHook(Logger& logger) : logger_(logger) {}
  // Listens for errors while Fire logs at info, so the nested entry does not call this hook again
  // and the recursion ends after one step.
  std::vector<Level> Levels() const override { return {Level::kError}; }
  vexo::Error Fire(const Entry& entry) override {
    Entry(logger_).WithField("Seen", entry.message()).Info("hook ran");
    return {};
  }

 private:
  Logger& logger_;
};

// Hooks run before the entry that set them off is written, so the hook's line comes first in the
// output.
TEST(HookTest, HookMayLogToTheSameLogger) {
  auto out = std::make_shared<CaptureWriter>();
  Logger logger(out);
  logger.AddHook(std::make_shared<LoggingHook>(logger));
  Entry(logger).Error("failed");
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(WithoutTime(lines[0]), "level=info msg=\"hook ran\" Seen=failed\n");
  EXPECT_EQ(WithoutTime(lines[1]), "level=error msg=failed\n");
}

TEST(LoggerTest, WriteFailureIsReported) {
  Logger logger(std::make_shared<FailingWriter>());
  StderrCapture capture;
  Entry(logger).Info("lost");
  EXPECT_EQ(capture.Text(), "Failed to write to log, disk full\n");
}

// Four threads write 1200 lines of at least 65 bytes, some 78,000 bytes in all, so with 4096 bytes
// to a file the writer rotates many times while they compete. Each line must then be found exactly
// once and unbroken across the live file and its backups.
TEST(LoggerTest, ConcurrentEntriesStayWhole) {
  TempDir dir;
  RotatingWriterOptions options;
  options.max_size = 4096;
  options.max_backups = 0;  // keep every line for counting
  // A clock that moves on at every reading, so no two backups share a name.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  // Backup names resolve to a millisecond, and renaming onto an existing name would replace that
  // file and lose its lines. The counter is atomic because the clean-up task reads the clock too,
  // without the writer's lock.
  options.now = [ticks] {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(++*ticks);
  };
  auto writer = std::make_shared<RotatingWriter>((dir.path() / "app.log").string(), options);
  Logger logger(writer, Level::kDebug);
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::kWarning});
  logger.AddHook(hook);
  constexpr int kThreads = 4;
  constexpr int kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest can be captured by reference
    // since the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        Entry(logger)
            .WithFields({{"Task", t}, {"Index", i}})
            .Log(i % 2 ? Level::kWarning : Level::kDebug, "a b");
        // Half-way through, each thread sets the same writer again, so the output is swapped while
        // others are logging, yet no line may go astray.
        if (i == kEntries / 2) logger.SetOutput(writer);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Lets a clean-up still under way finish before the folder is listed.
  writer->WaitForCleanup();

  int count = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::istringstream in(ReadFile(e.path()));
    for (std::string line; std::getline(in, line); ++count) {
      // getline strips the line break, which the expected format includes, so it is put back.
      const std::string rest = WithoutTime(line + "\n");
      // consumed stays 0 unless the whole pattern matched, and comparing it with the remaining
      // length rules out trailing text. For "level=debug msg="a b" Index=0 Task=3" with its line
      // break, 37 characters, the scan starts at the space at index 11 and has to consume 26.
      int index = -1, task = -1, consumed = 0;
      EXPECT_TRUE((rest.starts_with("level=debug ") || rest.starts_with("level=warning ")) &&
                  std::sscanf(rest.c_str() + rest.find(' '), " msg=\"a b\" Index=%d Task=%d\n%n",
                              &index, &task, &consumed) == 2 &&
                  static_cast<size_t>(consumed) == rest.size() - rest.find(' ') && task >= 0 &&
                  task < kThreads)
          << line;
    }
  }
  EXPECT_EQ(count, kThreads * kEntries);
  // Odd indexes log warnings, so the hook gets 150 entries from each thread, 600 altogether.
  EXPECT_EQ(hook->Entries().size(), static_cast<size_t>(kThreads * kEntries / 2));
}

// The "threadsafe" style starts the test program afresh for the child instead of going on from a
// fork, which would carry over locks held by threads that no longer exist there.
class LogDeathTest : public ProcessLoggerTest {
 protected:
  void SetUp() override {
    ProcessLoggerTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The pattern may match anywhere in the child's standard error, so the time stamp ahead of it
// needs no mention.
TEST_F(LogDeathTest, FatalWritesThenExitsWithStatusOne) {
  EXPECT_EXIT(log::WithField("Port", "9091").Fatal("could not listen"),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"could not listen\" Port=9091\n");
}

TEST_F(LogDeathTest, CrashInATaskIsRecordedAtPanicLevelWithStack) {
  EXPECT_EXIT(
      {
        (void)StartTask(Background(), [](const Context&) { throw std::runtime_error("kaboom"); });
        for (;;) pause();
      },
      ::testing::ExitedWithCode(2), "level=panic msg=kaboom Stack=\"[^\"]+\"\n");
}

// Stays false. Being volatile, it has to be read on each call, so the compiler cannot assume that
// the recursion never ends.
volatile bool g_stop_recursion = false;

// Fills the stack by over a kilobyte a call. Reading pad after the inner call keeps each frame
// alive and stops the compiler from turning the recursion into a loop.
[[gnu::noinline]] int Recurse(int depth) {
  if (g_stop_recursion) return depth;
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}

TEST_F(LogDeathTest, FatalSignalLeavesARecordInTheLogFile) {
  struct Case {
    const char* name;
    int sig;
    void (*crash)();
  };
  // The last case also ends in SIGSEGV but leaves no room on the thread's stack, so its record can
  // be written only if the handler runs on a stack of its own.
  const Case cases[] = {
      {"SIGSEGV", SIGSEGV, [] { raise(SIGSEGV); }},
      {"SIGABRT", SIGABRT, [] { std::abort(); }},
      {"SIGSEGV", SIGSEGV, [] { Recurse(0); }},  // stack overflow
  };
  // The death-test child runs this test again from the start; it must write
  // where the parent looks, so the parent's folder reaches it through the
  // environment.
  constexpr const char* kFolderVariable = "VEXO_LOG_TEST_CRASH_DIR";
  std::optional<TempDir> own;
  fs::path dir;
  // In the child own stays empty, so the child neither deletes the folder the parent is about to
  // read nor clears the variable.
  if (const char* inherited = std::getenv(kFolderVariable)) {
    dir = inherited;
  } else {
    own.emplace();
    dir = own->path();
    setenv(kFolderVariable, dir.c_str(), 1);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const fs::path file = dir / ("case" + std::to_string(i) + ".log");
    // RotatingWriter opens its file at the first write, so the Info line also makes sure that a
    // descriptor is open when the signal arrives. The child must still die of that same signal
    // after the record is written, not exit normally.
    EXPECT_EXIT(
        {
          SetOutput(std::make_shared<RotatingWriter>(file.string()));
          log::Info("before the crash");
          InstallFatalSignalHandlers();
          c.crash();
        },
        ::testing::KilledBySignal(c.sig), "");
    const std::string text = ReadFile(file);
    EXPECT_THAT(text, HasSubstr("level=info msg=\"before the crash\"\n")) << i;
    EXPECT_THAT(text,
                HasSubstr(std::string("level=panic msg=\"fatal signal\" Signal=") + c.name + "\n"))
        << i;
  }
  if (own) unsetenv(kFolderVariable);
}

}  // namespace
}  // namespace vexo::log
