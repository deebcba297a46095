// The daemon's local listener as other processes meet it: it serves only its
// own user and root, and it takes connections again once descriptors it ran
// out of are free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon_process.h"

namespace vexo::testing {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
// Neither root nor the daemon's user, nor anyone in the user database.
constexpr uid_t kStranger = 4242;

// What local-call prints for a refused call.
const std::string kRefused = "7 the caller is not the daemon's user";

// local-call (one call from a process of its own) as `uid`: its output.
std::string CallAs(uid_t uid, const DaemonProcess& d, const std::vector<std::string>& call) {
  std::vector<std::string> argv = {VEXO_LOCAL_CALL, std::to_string(d.port())};
  argv.insert(argv.end(), call.begin(), call.end());
  Ran ran = RunAs(uid, argv);
  EXPECT_EQ(ran.status, 0) << "local-call as " << uid;
  return ran.out;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(LocalCaller, TheDaemonsUserAndRootAreServedAndNobodyElse) {
  DaemonProcess d(DaemonProcess::Launch{.uid = kNobody});
  // From root, in this process.
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();
  struct Case {
    uid_t caller;
    std::string answer;
  };
  for (const Case& c : {Case{0, "0"}, Case{kNobody, "0"}, Case{kStranger, kRefused}}) {
    EXPECT_EQ(FirstLine(CallAs(c.caller, d, {"version"})), c.answer) << "caller " << c.caller;
  }
  // The refused connection did not spoil the listener for the next caller.
  EXPECT_EQ(FirstLine(CallAs(kNobody, d, {"version"})), "0");
  const auto warnings = LinesWith(d.Log(), {"level=warning", "UID="});
  ASSERT_EQ(warnings.size(), 1u) << d.Log();
  EXPECT_TRUE(HasAll(warnings[0], {"UID=4242"})) << warnings[0];
}

TEST(LocalCaller, ARootDaemonRefusesEveryCallOfAnotherUser) {
  // A file only root may read, in a folder only root may enter.
  TempDir secret;
  const std::string file = secret.File("root-only");
  WriteFile(file, "what only root may know");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(chmod(secret.path().c_str(), 0700), 0);
  DaemonProcess d;
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();

  EXPECT_EQ(CallAs(kNobody, d, {"version"}), kRefused + "\n");
  EXPECT_EQ(CallAs(kNobody, d, {"hash", file}), kRefused + "\n");  // and no hash
  const std::string own = CallAs(0, d, {"hash", file});
  EXPECT_EQ(FirstLine(own), "0");
  EXPECT_NE(own.find("\nfile.md5 "), std::string::npos) << own;
  // One warning for each of the two refused connections.
  EXPECT_EQ(LinesWith(d.Log(), {"level=warning", "UID=65534"}).size(), 2u) << d.Log();

  // A refused connection that never says a word ends with the orderly stop.
  ProgramAs idle(kNobody, {VEXO_LOCAL_CALL, std::to_string(d.port()), "idle"});
  ASSERT_EQ(idle.ReadLine(), "connected");
  ASSERT_TRUE(d.WaitLogLines({"level=warning", "UID=65534"}, 3));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  const std::string log = d.Log();
  EXPECT_NE(log.find("msg=\"RPC server stopped\""), std::string::npos) << log;
  EXPECT_EQ(log.find("shut-down did not finish in time"), std::string::npos) << log;
}

// Connections to 127.0.0.1:port that never send a byte.
std::vector<int> IdleConnections(int port, int n) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    fds.push_back(fd);
  }
  return fds;
}

TEST(LocalListener, TakesConnectionsAgainOnceDescriptorsAreFree) {
  constexpr rlim_t kLimit = 64;
  DaemonProcess d(DaemonProcess::Launch{.open_files = rlimit{kLimit, kLimit}});
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();
  std::vector<int> idle = IdleConnections(d.port(), 2 * kLimit);
  // Said once the daemon has no descriptor left for the next connection.
  EXPECT_TRUE(d.WaitLogLines({"level=warning", "could not accept a connection"})) << d.Log();
  for (int fd : idle) close(fd);

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 1s);
  ctx.set_wait_for_ready(true);
  google::protobuf::Empty req;
  vexo::transfer_util::src::VexoVersion version;
  const grpc::Status status = d.VexoUtil()->Version(&ctx, req, &version);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message() << "\n"
                           << d.Log() << d.Stderr();
}

// The soft and hard "Max open files" of a process, from /proc.
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::pair<std::string, std::string> out;
    fields >> out.first >> out.second;
    return out;
  }
  return {};
}

TEST(LocalListener, TheDaemonRaisesItsOpenFilesLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t kSoft = 256;
  if (own.rlim_max <= kSoft) GTEST_SKIP() << "hard limit " << own.rlim_max;
  DaemonProcess d(DaemonProcess::Launch{.open_files = rlimit{kSoft, own.rlim_max}});
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();
  const std::string hard = std::to_string(own.rlim_max);
  EXPECT_EQ(OpenFilesLimits(d.pid()), std::make_pair(hard, hard));
  EXPECT_EQ(LinesWith(d.Log(), {"level=info", "open files limit", "From=256", "To=" + hard}).size(),
            1u)
      << d.Log();
}

}  // namespace
}  // namespace vexo::testing
