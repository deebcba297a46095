#include "daemon/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/fsuid.h>
#endif

namespace vexo::daemon {
namespace {

using detail::SocketEnd;

SocketEnd Loopback4(uint16_t port) {
  SocketEnd end;
  end.address[10] = end.address[11] = 0xff;
  end.address[12] = 127;
  end.address[15] = 1;
  end.port = port;
  return end;
}

TEST(PeerOwner, ReadsTheClientsLineOfAProcTable) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the lines below are as a little-endian machine prints them";
  }
  // The client 127.0.0.1:40000 (9C40) of the server 127.0.0.1:9091 (2383).
  const SocketEnd client = Loopback4(40000);
  const SocketEnd server = Loopback4(9091);
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  const std::string listener =
      "   0: 0100007F:2383 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1001 1 0000000000000000 100 0 0 10 0\n";
  const std::string ours =
      "   1: 0100007F:2383 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 "
      "1002 1 0000000000000000 20 4 30 10 -1\n";
  const std::string theirs =
      "   2: 0100007F:9C40 0100007F:2383 01 00000000:00000000 00:00000000 00000000 65534        0 "
      "1003 1 0000000000000000 20 4 30 10 -1\n";
  // Closed by its process: no inode, and the uid of nobody in particular.
  const std::string closed =
      "   3: 0100007F:9C40 0100007F:2383 06 00000000:00000000 03:00001770 00000000     0        0 "
      "0 3 0000000000000000\n";
  const std::string other_port =
      "   4: 0100007F:9C40 0100007F:2384 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "1004 1 0000000000000000 20 4 30 10 -1\n";
  // An IPv6 socket talking to the IPv4 server, as tcp6 lists it.
  const std::string mapped =
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:2383 01 "
      "00000000:00000000 00:00000000 00000000  1000        0 2001 1 0000000000000000 20 4 30 10 "
      "-1\n";
  struct Case {
    std::string table;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {head + listener + ours + theirs, 65534},
      {head + listener + ours, std::nullopt},
      {head + closed, std::nullopt},
      {head + closed + theirs, 65534},
      {head + other_port, std::nullopt},
      {head + mapped, 1000},
      {"garbage\n   2: 0100007F:9C40 0100007F:2383 01\n" + theirs, 65534},
      {theirs.substr(0, theirs.size() - 1), 65534},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::OwnerInProcTable(c.table, client, server), c.owner) << c.table;
  }
}

#ifdef __linux__

// A listener on 127.0.0.1, and clients of it whose sockets belong to another
// user: a socket is its creator's by the file-system uid, which a root
// thread can change for itself alone.
class OtherUsersClients : public ::testing::Test {
 protected:
  static constexpr uid_t kOther = 65534;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open sockets as another user";
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (listener_ >= 0) close(listener_);
  }

  // A connected client socket of kOther, of `family` (an AF_INET6 one talks
  // to ::ffff:127.0.0.1), which the caller closes, and the accepted end.
  std::pair<int, int> Connect(int family) {
    setfsuid(kOther);
    const int client = socket(family, SOCK_STREAM, 0);
    setfsuid(0);
    sockaddr_storage to{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(to);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in.sin_port = htons(port_);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
      in6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
      in6.sin6_port = htons(port_);
      len = sizeof in6;
    }
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), len), 0);
    const int accepted = accept(listener_, nullptr, nullptr);
    fds_.push_back(accepted);
    return {client, accepted};
  }

  PeerOwners owners_;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fds_;
};

TEST_F(OtherUsersClients, TheClientsUserOwnsTheConnectionUntilItIsClosed) {
  for (int family : {AF_INET, AF_INET6}) {
    auto [client, accepted] = Connect(family);
    auto owner = owners_.Of(accepted);
    ASSERT_TRUE(owner.ok()) << owner.error().Message();
    EXPECT_EQ(*owner, kOther) << "family " << family;
    // A closed client's socket lingers with uid 0, which is not its owner.
    close(client);
    owner = owners_.Of(accepted);
    ASSERT_TRUE(owner.ok()) << owner.error().Message();
    EXPECT_EQ(*owner, std::nullopt) << "family " << family;
  }
}

TEST_F(OtherUsersClients, ALookupNeedsNoDescriptorToSpare) {
  auto [client, accepted] = Connect(AF_INET);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(std::max(client, accepted)) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  const int open_errno = errno;
  auto owner = owners_.Of(accepted);
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  close(client);
  EXPECT_EQ(open_errno, EMFILE);
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, kOther);
}

#endif

}  // namespace
}  // namespace vexo::daemon
