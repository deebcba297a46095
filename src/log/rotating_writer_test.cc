/*
 * Runs the writer against real files in a fresh temporary folder, on a clock held by the fixture,
 * so that backup names and ages can be checked exactly. Tests get a writer from the fixture, write
 * through it and then inspect the folder. Those that list its names call WaitForCleanup first,
 * because the clean-up runs in the background and may still be deleting files.
 */
#include "log/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vexo::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// sys_days counts from the Unix epoch in UTC, so the result does not depend on the time zone of
// the machine running the tests.
system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s);
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a string of its own. The
    // "logs" folder is not made here: it appears through Touch or through the writer's first
    // successful write.
    std::string tmpl = (fs::temp_directory_path() / "rotating-writer-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = (dir_ / "logs" / "app.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A writer on a clock that only moves when the test moves it.
  std::unique_ptr<RotatingWriter> MakeWriter(int64_t max_size) {
    RotatingWriterOptions o;
    o.max_size = max_size;
    // The lambda keeps a pointer to the fixture, so a writer must not outlive it; tests hold
    // theirs in a local variable, gone before TearDown. The lock is needed because several threads
    // may read the clock.
    o.now = [this] {
      std::lock_guard l(clock_mu_);
      // The step comes before the return, so the first reading is 124 ms past the second, not 123,
      // and no two readings are equal.
      if (auto_tick_) now_ += 1ms;
      return now_;
    };
    return std::make_unique<RotatingWriter>(file_, o);
  }
  void Advance(system_clock::duration d) {
    std::lock_guard l(clock_mu_);
    now_ += d;
  }

  // Lists folders as well as files, and throws if "logs" does not exist yet.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "logs"))
      names.insert(e.path().filename().string());
    return names;
  }
  // A missing file reads as empty text, the same as an empty one.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the content of an existing file. The folder is made first because ofstream does not
  // create one.
  void Touch(const std::string& name, const std::string& content = "x") {
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "logs" / name) << content;
  }

  fs::path dir_;
  std::string file_;
  std::mutex clock_mu_;
  bool auto_tick_ = false;  // every reading moves the clock on, so no two backups share a name
  system_clock::time_point now_ = Utc(2026, 12, 14, 8, 30, 5) + 123ms;
};

TEST_F(RotatingWriterTest, BackupNamesCarryUtcMilliseconds) {
  EXPECT_EQ(RotatingWriter::BackupName("/x/vexo-client-transfer-util.log", now_),
            "/x/vexo-client-transfer-util-2026-12-14T08-30-05.123.log");
  // An empty optional is unequal to every time, so a name that fails to parse fails here too.
  EXPECT_EQ(RotatingWriter::BackupTime("/x/app.log", "app-2026-12-14T08-30-05.123.log"), now_);

  // Near misses: a wrong stem, extension, separator or digit count, or a field out of range such
  // as hour 24. "+026" has a sign where a digit belongs, which a lenient number parser would
  // accept.
  const char* not_backups[] = {
      "app.log",
      "other-2026-12-14T08-30-05.123.log",
      "app-2026-12-14T08-30-05.123.txt",
      "app-2026-13-14T08-30-05.123.log",  // month 13
      "app-2026-02-30T08-30-05.123.log",  // no such day
      "app-2026-12-14T24-00-00.000.log",
      "app-2026-12-14T08-30-05.log",  // no milliseconds
      "app-2026-12-14T08-30-05.1234.log",
      "app-2026-12-14 08-30-05.123.log",
      "app-2026-12-14T08:30:05.123.log",
      "app-+026-12-14T08-30-05.123.log",
  };
  for (const char* name : not_backups)
    EXPECT_FALSE(RotatingWriter::BackupTime("/x/app.log", name)) << name;
}

TEST_F(RotatingWriterTest, FourthRotationLeavesThreeNewestBackups) {
  // Writes of 10 bytes against a maximum of 10: 'a' just fits, then 'b' would make 20 and moves
  // 'a' aside, stamped 08-30-06. 'c', 'd' and 'e' do the same at 07, 08 and 09, and the clean-up
  // drops the oldest, 06.
  auto w = MakeWriter(10);
  for (char c : std::string("abcde")) {
    ASSERT_TRUE(w->Write(std::string(10, c)).ok());
    Advance(1s);
  }
  w->WaitForCleanup();
  // Each write after the first filled the file and so rotated it: four
  // backups were made, stamped with the clock at rotation.
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", "app-2026-12-14T08-30-07.123.log",
                                            "app-2026-12-14T08-30-08.123.log",
                                            "app-2026-12-14T08-30-09.123.log"}));
  EXPECT_EQ(Read(dir_ / "logs" / "app-2026-12-14T08-30-07.123.log"), std::string(10, 'b'));
  EXPECT_EQ(Read(dir_ / "logs" / "app-2026-12-14T08-30-09.123.log"), std::string(10, 'd'));
  EXPECT_EQ(Read(file_), std::string(10, 'e'));
}

TEST_F(RotatingWriterTest, CleanupDeletesBackupsOlderThan28Days) {
  // Reads now_ without the lock: it is called before the writer exists and again once the clean-up
  // has ended.
  const auto stamp = [&](system_clock::duration age) {
    return fs::path(RotatingWriter::BackupName(file_, now_ - age)).filename().string();
  };
  const std::string old_backup = stamp(24h * 29);
  const std::string recent_backup = stamp(24h * 27);
  Touch(old_backup);
  Touch(recent_backup);
  Touch("app-not-a-stamp.log");
  Touch("notes.txt");
  fs::create_directories(dir_ / "logs" / stamp(24h * 40));  // folders are never touched

  // Two backup files are within the limit of three, so only age can remove one: 29 days is past
  // the default 28, 27 is not. Five bytes never reach the maximum, so this also shows that a first
  // write starts a clean-up without any rotation.
  auto w = MakeWriter(100);
  ASSERT_TRUE(w->Write("line\n").ok());
  w->WaitForCleanup();
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", recent_backup, "app-not-a-stamp.log",
                                            "notes.txt", stamp(24h * 40)}));
}

TEST_F(RotatingWriterTest, WriteLargerThanMaximumFailsAndWritesNothing) {
  auto w = MakeWriter(10);
  vexo::Error err = w->Write("01234567890");
  EXPECT_EQ(err.Message(), "write length 11 exceeds maximum file size 10");
  // The refusal comes before any folder or file is made, and it does not spoil the writer: the
  // next write, of exactly 10 bytes, succeeds.
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  EXPECT_TRUE(w->Write("0123456789").ok());
  EXPECT_EQ(Read(file_), "0123456789");
}

TEST_F(RotatingWriterTest, AppendsToExistingFile) {
  Touch("app.log", "old\n");
  auto w = MakeWriter(100);
  ASSERT_TRUE(w->Write("new\n").ok());
  w->WaitForCleanup();
  EXPECT_EQ(Read(file_), "old\nnew\n");
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
}

TEST_F(RotatingWriterTest, FullExistingFileIsRotatedKeepingItsPermissions) {
  Touch("app.log", "123456");
  // Mode 0600 differs from the 0644 a new file gets, so the check below can tell a carried-over
  // mode from the default.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  auto w = MakeWriter(10);
  // 6 + 4 reaches the maximum, which for a file found on disk means rotate.
  ASSERT_TRUE(w->Write("abcd").ok());
  EXPECT_EQ(Read(file_), "abcd");
  // The clock has not moved, so the backup bears the fixture's starting time.
  EXPECT_EQ(Read(dir_ / "logs" / "app-2026-12-14T08-30-05.123.log"), "123456");
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  w->WaitForCleanup();
}

TEST_F(RotatingWriterTest, NewFolderAndFilePermissions) {
  // The umask belongs to the whole process and would otherwise make the modes depend on the
  // environment. 0744 and 0644 contain none of the bits that 022 removes.
  const mode_t old_mask = umask(022);
  file_ = (dir_ / "a" / "b" / "app.log").string();
  auto w = MakeWriter(100);
  ASSERT_TRUE(w->Write("x").ok());
  umask(old_mask);
  // Masking leaves the nine permission bits and drops extras, such as a set-group-ID bit inherited
  // from the parent folder.
  const auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms(dir_ / "a"), static_cast<fs::perms>(0744));
  EXPECT_EQ(perms(dir_ / "a" / "b"), static_cast<fs::perms>(0744));
  EXPECT_EQ(perms(file_), static_cast<fs::perms>(0644));
  w->WaitForCleanup();
}

TEST_F(RotatingWriterTest, UnusableFolderFailsEachWriteUntilRepaired) {
  struct Case {
    const char* obstacle;
    const char* error_prefix;
  };
  // With a plain file in the path, stat fails with "not a directory". Through a dangling link it
  // reports "no such file", just as for a log not yet created, so the writer goes on to make the
  // folder and fails there instead.
  const Case cases[] = {
      {"file", "error getting log file info: stat "},
      {"dangling link", "can't make directories for new logfile: mkdir "},
  };
  for (const auto& c : cases) {
    const fs::path blocker = dir_ / "logs" / "blocker";
    if (std::string(c.obstacle) == "file") {
      Touch("blocker");
    } else {
      fs::create_directories(dir_ / "logs");
      fs::create_symlink(dir_ / "nowhere", blocker);
    }
    file_ = (blocker / "app.log").string();
    auto w = MakeWriter(100);
    vexo::Error err = w->Write("x");
    EXPECT_TRUE(err.Message().starts_with(c.error_prefix)) << err.Message();
    // The same writer fails again and then works once the obstacle is gone, so a failed open is
    // tried afresh on the next write.
    EXPECT_FALSE(w->Write("y").ok());
    fs::remove(blocker);
    ASSERT_TRUE(w->Write("z").ok()) << c.obstacle;
    EXPECT_EQ(Read(file_), "z");
    w->WaitForCleanup();
    // The writer has made a real folder under the obstacle's name; it must go before the next case
    // can put its own obstacle there.
    fs::remove_all(blocker);
  }
}

TEST_F(RotatingWriterTest, CrashDescriptorFollowsTheCurrentFile) {
  auto w = MakeWriter(10);
  EXPECT_LT(w->CrashDescriptor()->load(), 0);
  ASSERT_TRUE(w->Write("12345").ok());
  // Compares inodes because descriptor numbers are reused: after a rotation the new file may get
  // the old number.
  const auto inode_of_fd = [&] {
    struct stat st {};
    EXPECT_EQ(fstat(w->CrashDescriptor()->load(), &st), 0);
    return st.st_ino;
  };
  const auto inode_of_file = [&] {
    struct stat st {};
    EXPECT_EQ(stat(file_.c_str(), &st), 0);
    return st.st_ino;
  };
  EXPECT_EQ(inode_of_fd(), inode_of_file());
  Advance(1s);
  // 5 + 6 = 11 bytes, one past the maximum.
  ASSERT_TRUE(w->Write("123456").ok());  // rotates
  EXPECT_EQ(inode_of_fd(), inode_of_file());
  w->WaitForCleanup();
}

TEST_F(RotatingWriterTest, ConcurrentWritersNeverSplitALine) {
  auto_tick_ = true;
  auto w = MakeWriter(200);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // A line is 18 characters plus the newline, so ten fill 190 of the 200 bytes and the
        // eleventh forces a rotation. The 800 lines thus rotate many times while all four threads
        // are writing.
        ASSERT_TRUE(w->Write(fmt::format("thread={} line={:04}\n", t, i)).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  w->WaitForCleanup();
  // Only the current file and the newest three backups remain; every line
  // in them must be whole.
  const auto names = Names();
  EXPECT_EQ(names.size(), 4u);
  for (const auto& name : names) {
    std::istringstream in(Read(dir_ / "logs" / name));
    for (std::string line; std::getline(in, line);)
      EXPECT_TRUE(line.size() == 18 && line.starts_with("thread=")) << line;
  }
}

}  // namespace
}  // namespace vexo::log
