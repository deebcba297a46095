// Hashing stops when nobody can use its answer any more: the client cancels,
// its deadline passes, or the daemon shuts down; and a file that never ends
// is refused instead of hashed for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "daemon_process.h"
#include "shared_daemon.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A 100 GB file of zeros taking no space: its MD5 alone keeps a hashing
// worker busy for minutes.
std::string MakeHugeSparseFile(const TempDir& dir, const std::string& name) {
  const std::string path = dir.File(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, off_t{100} << 30), 0);
  close(fd);
  return path;
}

// The processor time the process has used so far; nullopt without /proc.
std::optional<std::chrono::milliseconds> CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  long long ticks = 0;
  // Fields from the state (third) on; user and system time are the 14th and 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The first log line holding every fragment, or "".
std::string FindLogLine(const DaemonProcess& d, const std::vector<std::string>& fragments) {
  std::istringstream log(d.Log());
  for (std::string line; std::getline(log, line);) {
    bool all = true;
    for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
    if (all) return line;
  }
  return "";
}

std::string WaitLogLine(const DaemonProcess& d, const std::vector<std::string>& fragments,
                        std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    std::string line = FindLogLine(d, fragments);
    if (!line.empty() || SteadyClock::now() >= deadline) return line;
    std::this_thread::sleep_for(10ms);
  }
}

pb::CheckRequest CheckRequest(const std::string& path) {
  pb::CheckRequest c;
  c.set_filename(path);
  c.set_responseid("r");
  (*c.mutable_potentialmatches())[1].add_hashes()->set_sourcetype("file.md5");
  return c;
}

// One streaming call with one request, seen from the client.
struct OpenCall {
  std::unique_ptr<pb::FileUtil::Stub> stub;
  grpc::ClientContext ctx;
  std::function<void()> cancel_and_finish;
};

// Starts a call that hashes `path` on `d` and returns once the daemon is at it.
std::unique_ptr<OpenCall> StartHashing(const DaemonProcess& d, const std::string& method,
                                       const std::string& path,
                                       std::optional<std::chrono::milliseconds> deadline = {}) {
  auto call = std::make_unique<OpenCall>();
  call->stub = d.FileUtil();
  if (deadline) call->ctx.set_deadline(std::chrono::system_clock::now() + *deadline);
  std::string started;
  if (method == "GetHash") {
    std::shared_ptr stream = call->stub->GetHash(&call->ctx);
    EXPECT_TRUE(stream->Write(HashRequest(path, "r")));
    call->cancel_and_finish = [stream, c = &call->ctx] {
      c->TryCancel();
      (void)stream->Finish();
    };
    started = "getting hashes for file";
  } else {
    std::shared_ptr stream = call->stub->CheckMatches(&call->ctx);
    EXPECT_TRUE(stream->Write(CheckRequest(path)));
    call->cancel_and_finish = [stream, c = &call->ctx] {
      c->TryCancel();
      (void)stream->Finish();
    };
    started = "checking for potential matches for file";
  }
  EXPECT_FALSE(WaitLogLine(d, {started, path}, 20s).empty()) << d.Log();
  return call;
}

// The line each method logs when a file could not be hashed.
std::string FailureLine(const std::string& method) {
  return method == "GetHash" ? "could not calculate hashes for file" : "could not compare hashes for file";
}

class CancelE2E : public SharedDaemonTest {
 protected:
  // Hashing has stopped once the daemon's processor time stands still (the
  // MD5 of the file would keep one processor busy).
  static void ExpectIdle() {
    auto before = CpuTime(daemon_->pid());
    if (!before) return;  // no /proc: the log line already told
    std::this_thread::sleep_for(1s);
    auto after = CpuTime(daemon_->pid());
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, 300ms) << "the daemon kept working after the call ended";
  }
};

TEST_F(CancelE2E, ClientCancelStopsHashing) {
  for (const std::string method : {"GetHash", "CheckMatches"}) {
    SCOPED_TRACE(method);
    TempDir dir;
    const std::string huge = MakeHugeSparseFile(dir, "huge-" + method + ".bin");
    auto call = StartHashing(*daemon_, method, huge);
    std::this_thread::sleep_for(300ms);  // well into the file
    const auto cancelled = SteadyClock::now();
    call->cancel_and_finish();
    const std::string line =
        WaitLogLine(*daemon_, {FailureLine(method), huge, "context canceled"}, 20s);
    ASSERT_FALSE(line.empty()) << daemon_->Log();
    std::printf("[ %s ] cancel to stop: %lld ms\n", method.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           SteadyClock::now() - cancelled)
                                           .count()));
    ExpectIdle();
  }
}

TEST_F(CancelE2E, DeadlineStopsHashing) {
  TempDir dir;
  const std::string huge = MakeHugeSparseFile(dir, "huge-deadline.bin");
  auto call = StartHashing(*daemon_, "GetHash", huge, 2s);
  // Whichever notices first, the deadline or the call's cancellation, ends it.
  const std::string line =
      WaitLogLine(*daemon_, {FailureLine("GetHash"), huge, "context"}, 20s);
  ASSERT_FALSE(line.empty()) << daemon_->Log();
  EXPECT_TRUE(line.find("context deadline exceeded") != std::string::npos ||
              line.find("context canceled") != std::string::npos)
      << line;
  ExpectIdle();
  call->cancel_and_finish();
}

TEST_F(CancelE2E, FileThatNeverEndsIsRefused) {
  // Size 0, and about 256 GB to read on a 64-bit machine.
  const std::string pagemap = "/proc/self/pagemap";
  if (access(pagemap.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << pagemap;
  const auto r = GetHash(*daemon_->FileUtil(), {HashRequest(pagemap, "r")});
  ASSERT_EQ(r.written, 1u);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].filepath(), pagemap);
  EXPECT_EQ(r.replies[0].hashes_size(), 0);
  EXPECT_TRUE(r.status.ok());
  EXPECT_FALSE(FindLogLine(*daemon_, {FailureLine("GetHash"), pagemap, "grew"}).empty())
      << daemon_->Log();
}

// How long the daemon took to end after SIGTERM, or nullopt if it did not
// end within `limit`.
std::optional<std::chrono::milliseconds> TermAndTime(DaemonProcess& d, std::chrono::seconds limit,
                                                     std::optional<int>* status) {
  const auto sent = SteadyClock::now();
  d.Signal(SIGTERM);
  *status = d.WaitExit(limit);
  if (!*status) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - sent);
}

// The graceful stop lets running calls go on for 10 seconds, then cuts them
// off; a hash cut off ends at once, so the stop completes in order.
TEST(ShutdownE2E, SigtermWhileHashingEndsInOrder) {
  DaemonProcess d;
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();
  TempDir dir;
  auto call = StartHashing(d, "GetHash", MakeHugeSparseFile(dir, "huge.bin"));
  std::optional<int> status;
  auto took = TermAndTime(d, 25s, &status);
  ASSERT_TRUE(took) << "the daemon did not end";
  std::printf("[ SIGTERM ] to exit while hashing: %lld ms\n", static_cast<long long>(took->count()));
  EXPECT_EQ(status, 0);
  // The graceful stop (10 s), then moments (a sanitizer build adds a second
  // on its way out).
  EXPECT_LT(*took, 15s);
  const std::string log = d.Log();
  EXPECT_NE(log.find("could not stop RPC server gracefully; aborting open connections"), std::string::npos);
  EXPECT_NE(log.find("msg=\"RPC server stopped\""), std::string::npos) << log;
  EXPECT_EQ(log.find("shut-down did not finish in time"), std::string::npos) << log;
  call->cancel_and_finish();
}

// A handler that ignores the end of its call cannot keep the process alive:
// here one blocks opening a FIFO that stands where a debug image is written.
TEST(ShutdownE2E, StuckHandlerDoesNotKeepTheProcessAlive) {
  DaemonProcess d;
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("image.phash.flat.original.png").c_str(), 0600), 0);
  auto stub = d.FileUtil();
  grpc::ClientContext ctx;
  auto stream = stub->GetHash(&ctx);
  auto req = HashRequest(Fixture("images/png_rgba8.png"), "r");
  req.mutable_hashingoptions()->mutable_phashoptions()->set_debugsaveimagefolder(dir.path());
  ASSERT_TRUE(stream->Write(req));
  ASSERT_FALSE(WaitLogLine(d, {"getting hashes for file", "png_rgba8.png"}, 20s).empty());
  std::this_thread::sleep_for(300ms);

  std::optional<int> status;
  auto took = TermAndTime(d, 30s, &status);
  ASSERT_TRUE(took) << "the daemon did not end";
  std::printf("[ SIGTERM ] to exit with a stuck handler: %lld ms\n",
              static_cast<long long>(took->count()));
  EXPECT_EQ(status, 0);
  const std::string log = d.Log();
  EXPECT_NE(log.find("shut-down did not finish in time; ending the process"), std::string::npos)
      << log;
  ctx.TryCancel();
  (void)stream->Finish();
}

}  // namespace
}  // namespace vexo::testing
