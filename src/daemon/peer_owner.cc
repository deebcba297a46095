#include "daemon/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace vexo::daemon {

using detail::SocketEnd;

namespace {

void setV4Mapped(SocketEnd& end, const void* ipv4) {
  end.address = {};
  end.address[10] = end.address[11] = 0xff;
  std::memcpy(&end.address[12], ipv4, 4);
}

std::optional<SocketEnd> endOf(const sockaddr_storage& addr) {
  SocketEnd end;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    setV4Mapped(end, &in.sin_addr);
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    std::memcpy(end.address.data(), &in6.sin6_addr, end.address.size());
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

template <typename T>
bool parseNumber(std::string_view text, int base, T& out) {
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), last, out, base);
  return !text.empty() && ec == std::errc() && ptr == last;
}

// "0100007F:1F90" (tcp) or "0000000000000000FFFF00000100007F:1F90" (tcp6):
// the address as 32-bit words, each printed from the kernel's memory as a
// number of this machine, and the port.
std::optional<SocketEnd> parseProcEnd(std::string_view text) {
  const size_t colon = text.find(':');
  if ((colon != 8 && colon != 32) || text.size() != colon + 5) return std::nullopt;
  uint8_t bytes[16];
  for (size_t i = 0; i < colon / 8; ++i) {
    uint32_t word = 0;
    if (!parseNumber(text.substr(8 * i, 8), 16, word)) return std::nullopt;
    std::memcpy(bytes + 4 * i, &word, 4);
  }
  SocketEnd end;
  if (colon == 8) {
    setV4Mapped(end, bytes);
  } else {
    std::memcpy(end.address.data(), bytes, sizeof bytes);
  }
  if (!parseNumber(text.substr(colon + 1), 16, end.port)) return std::nullopt;
  return end;
}

// The first `n` fields of a line, split at blanks.
std::vector<std::string_view> fields(std::string_view line, size_t n) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (out.size() < n) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    const size_t end = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

#if defined(__linux__)

bool isV4Mapped(const SocketEnd& end) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(end.address.data(), kPrefix, sizeof kPrefix) == 0;
}

constexpr const char* kTablePaths[2] = {"/proc/net/tcp", "/proc/net/tcp6"};

// A table of /proc/net whole, read afresh from its start through the kept
// descriptor; empty where the system has none (no IPv6).
Result<std::string> readTable(int& fd, const char* path) {
  if (fd < 0) fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Wrap(ErrnoError(errno), "open {}", path);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) return Wrap(ErrnoError(errno), "seek {}", path);
  std::string out;
  for (;;) {
    const size_t had = out.size();
    out.resize(had + 64 * 1024);
    const ssize_t n = read(fd, out.data() + had, out.size() - had);
    out.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return out;
    if (n < 0 && errno != EINTR) return Wrap(ErrnoError(errno), "read {}", path);
  }
}

// The kernel writes a table a page at a time and walks it afresh for each
// page, so sockets opening and closing meanwhile can make an entry slip
// between two pages. A miss is read again before it counts.
constexpr int kTableReads = 3;

Result<std::optional<uid_t>> ownerOf(int (&tables)[2], const SocketEnd& client,
                                     const SocketEnd& server) {
  // An IPv6 client socket talking to an IPv4 address is listed in tcp6.
  const int first = isV4Mapped(client) ? 0 : 1;
  for (int pass = 0; pass < kTableReads; ++pass) {
    for (int t = first; t < 2; ++t) {
      ASSIGN_OR_RETURN(const std::string table, readTable(tables[t], kTablePaths[t]));
      if (auto uid = detail::OwnerInProcTable(table, client, server)) return uid;
    }
  }
  return std::optional<uid_t>();
}

#elif defined(__APPLE__)

// net.inet.tcp.pcblist_n lists every TCP control block as a group of records
// (the block, its socket, its two buffers, its statistics, its TCP state)
// between two xinpgen records. Each record starts with its length and kind
// and is padded to 8 bytes. The layouts below are the leading fields of
// those in the system's private headers, which pack them to 4 bytes; a
// record is stepped over by its own length, so fields a later system appends
// do no harm.
constexpr uint32_t kSocketRecord = 0x001;  // XSO_SOCKET, struct xsocket_n
constexpr uint32_t kInpcbRecord = 0x010;   // XSO_INPCB, struct xinpcb_n
constexpr uint8_t kInpIPv4 = 0x1;
constexpr uint8_t kInpIPv6 = 0x2;

#pragma pack(push, 4)
struct pcbListHead {  // struct xinpgen
  uint32_t len;
  uint32_t count;
  uint64_t gen;
  uint64_t sogen;
};
struct recordHead {
  uint32_t len;
  uint32_t kind;
};
struct inpcbRecord {
  uint32_t len;
  uint32_t kind;
  uint64_t inpp;
  uint16_t fport;  // network byte order, as the ports below
  uint16_t lport;
  uint64_t ppcb;
  uint64_t gencnt;
  int32_t flags;
  uint32_t flow;
  uint8_t vflag;
  uint8_t ip_ttl;
  uint8_t ip_p;
  uint32_t faddr[4];  // an in6_addr, or an IPv4 address in the last word
  uint32_t laddr[4];
};
struct socketRecord {
  uint32_t len;
  uint32_t kind;
  uint64_t so;
  int16_t type;
  uint32_t options;
  int16_t linger;
  int16_t state;
  uint64_t pcb;
  int32_t protocol;
  int32_t family;
  int16_t qlen;
  int16_t incqlen;
  int16_t qlimit;
  int16_t timeo;
  uint16_t error;
  int32_t pgid;
  uint32_t oobmark;
  uint32_t uid;
};
#pragma pack(pop)
static_assert(sizeof(pcbListHead) == 24);
static_assert(offsetof(inpcbRecord, fport) == 16 && offsetof(inpcbRecord, vflag) == 44 &&
              offsetof(inpcbRecord, faddr) == 48 && offsetof(inpcbRecord, laddr) == 64);
static_assert(offsetof(socketRecord, uid) == 64);

size_t roundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

std::optional<SocketEnd> pcbEnd(const inpcbRecord& r, const uint32_t (&addr)[4], uint16_t port) {
  SocketEnd end;
  if (r.vflag & kInpIPv4) {
    setV4Mapped(end, &addr[3]);
  } else if (r.vflag & kInpIPv6) {
    std::memcpy(end.address.data(), addr, end.address.size());
  } else {
    return std::nullopt;
  }
  end.port = ntohs(port);
  return end;
}

Result<std::string> readPcbList() {
  static constexpr char kName[] = "net.inet.tcp.pcblist_n";
  for (int attempt = 0; attempt < 3; ++attempt) {
    size_t len = 0;
    if (sysctlbyname(kName, nullptr, &len, nullptr, 0) != 0) {
      return Wrap(ErrnoError(errno), "sysctl {}", kName);
    }
    // Room for connections opened between the two calls.
    len += len / 4 + 4096;
    std::string list(len, '\0');
    if (sysctlbyname(kName, list.data(), &len, nullptr, 0) == 0) {
      list.resize(len);
      return list;
    }
    if (errno != ENOMEM) return Wrap(ErrnoError(errno), "sysctl {}", kName);
  }
  return Errorf("sysctl {}: the list outgrew its buffer", kName);
}

Result<std::optional<uid_t>> ownerOf(int (&)[2], const SocketEnd& client, const SocketEnd& server) {
  ASSIGN_OR_RETURN(const std::string list, readPcbList());
  if (list.size() < sizeof(pcbListHead)) return std::optional<uid_t>();
  pcbListHead head;
  std::memcpy(&head, list.data(), sizeof head);
  // The block and the socket of one group, in whatever order they come.
  bool matched = false;
  uint32_t uid = 0;
  uint32_t seen = 0;
  for (size_t at = roundUp8(head.len); at + sizeof(recordHead) <= list.size();) {
    recordHead rec;
    std::memcpy(&rec, list.data() + at, sizeof rec);
    // The closing xinpgen, or a damaged list.
    if (rec.len <= sizeof(pcbListHead) || rec.len > list.size() - at) break;
    if (rec.kind == kInpcbRecord && rec.len >= sizeof(inpcbRecord)) {
      inpcbRecord r;
      std::memcpy(&r, list.data() + at, sizeof r);
      matched = pcbEnd(r, r.laddr, r.lport) == client && pcbEnd(r, r.faddr, r.fport) == server;
      seen |= kInpcbRecord;
    } else if (rec.kind == kSocketRecord && rec.len >= sizeof(socketRecord)) {
      socketRecord s;
      std::memcpy(&s, list.data() + at, sizeof s);
      uid = s.uid;
      seen |= kSocketRecord;
    }
    if (seen == (kInpcbRecord | kSocketRecord)) {
      if (matched) return std::optional<uid_t>(uid);
      matched = false;
      seen = 0;
    }
    at += roundUp8(rec.len);
  }
  return std::optional<uid_t>();
}

#else

Result<std::optional<uid_t>> ownerOf(int (&)[2], const SocketEnd&, const SocketEnd&) {
  return Errorf("this system does not tell who owns a connection");
}

#endif

}  // namespace

PeerOwners::PeerOwners() {
#ifdef __linux__
  for (int t = 0; t < 2; ++t) tables_[t] = open(kTablePaths[t], O_RDONLY | O_CLOEXEC);
#endif
}

PeerOwners::~PeerOwners() {
  for (int fd : tables_) {
    if (fd >= 0) close(fd);
  }
}

Result<std::optional<uid_t>> PeerOwners::Of(int fd) {
  sockaddr_storage peer{};
  sockaddr_storage own{};
  socklen_t peer_len = sizeof peer;
  socklen_t own_len = sizeof own;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return Wrap(ErrnoError(errno), "getpeername");
  }
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) {
    return Wrap(ErrnoError(errno), "getsockname");
  }
  const auto client = endOf(peer);
  const auto server = endOf(own);
  if (!client || !server) return Errorf("not an internet connection");
  return ownerOf(tables_, *client, *server);
}

bool MayCall(uid_t uid) { return uid == geteuid() || uid == 0; }

namespace detail {

std::optional<uid_t> OwnerInProcTable(std::string_view table, const SocketEnd& local,
                                      const SocketEnd& remote) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  constexpr size_t kLocal = 1, kRemote = 2, kUid = 7, kInode = 9;
  while (!table.empty()) {
    const size_t eol = std::min(table.find('\n'), table.size());
    const auto f = fields(table.substr(0, eol), kInode + 1);
    table.remove_prefix(std::min(eol + 1, table.size()));
    // A socket no process holds any longer (closed, waiting out its last
    // packets) shows inode 0, and often uid 0 whoever owned it.
    if (f.size() <= kInode || f[kInode] == "0") continue;
    if (parseProcEnd(f[kLocal]) != local || parseProcEnd(f[kRemote]) != remote) continue;
    uid_t uid = 0;
    if (parseNumber(f[kUid], 10, uid)) return uid;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace vexo::daemon
