// Who is at the other end of a local TCP connection: the user that owns the
// client's socket, as the kernel's socket tables tell it. The local protocol
// carries no credentials, so this is what the local server trusts.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace vexo::daemon {

// Looks up who is at the other end of accepted local connections. What it
// reads stays open between lookups, so that a lookup needs no descriptor of
// its own: a process short of descriptors is one that connections pile up in.
class PeerOwners {
 public:
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The owner of the client's socket of the accepted TCP connection `fd`,
  // whose client is on this machine. Nullopt when no socket that a process
  // still holds matches (the client closed it already, say); an error when
  // the system could not be asked. For one caller at a time.
  Result<std::optional<uid_t>> Of(int fd);

 private:
  // /proc/net/tcp and tcp6 where the system has them; one that could not be
  // opened yet is tried again at the next lookup.
  [[maybe_unused]] int tables_[2] = {-1, -1};
};

// Whether a caller of this user may drive the daemon: its own user or root.
bool MayCall(uid_t uid);

namespace detail {

// One end of a TCP connection: an IPv6 address (an IPv4 one v4-mapped) and
// a port.
struct SocketEnd {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

// The uid of the socket held by a process whose local end is `local` and
// whose remote end is `remote`, in a table laid out as /proc/net/tcp or
// /proc/net/tcp6.
std::optional<uid_t> OwnerInProcTable(std::string_view table, const SocketEnd& local,
                                      const SocketEnd& remote);

}  // namespace detail
}  // namespace vexo::daemon
