// The daemon's local listener as other processes meet it: it has room for
// many connections.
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
