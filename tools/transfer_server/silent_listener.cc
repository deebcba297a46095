#include "transfer_server/silent_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "transfer_server/journal.h"

namespace vexo::transfer_server {

namespace {

struct Held {
  int fd;
  std::string peer;
  int64_t read = 0;
};

// Non-blocking, so that reading drains a socket and accepting empties the
// queue without waiting; not inherited by the programs of a test that forks.
bool setFlags(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// A peer named as the framework names it, for lines tests compare with the
// other peer= fields of the journal.
std::string peerName(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return fmt::format("ipv4:{}:{}", text, ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return fmt::format("ipv6:[{}]:{}", text, ntohs(in6->sin6_port));
  }
  return "unknown";
}

int portOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
}

void acceptAll(int listen_fd, std::vector<Held>& held) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return;  // none left, or none to be had now
    if (!setFlags(fd)) {
      close(fd);
      continue;
    }
    held.push_back({fd, peerName(peer)});
    Journal("tcp-accepted peer=" + held.back().peer);
  }
}

// Reads and drops what has arrived; false once the client has closed the
// connection or it failed.
bool drain(Held& h) {
  char buf[16 << 10];
  for (;;) {
    const ssize_t r = read(h.fd, buf, sizeof buf);
    if (r > 0) {
      h.read += r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void closeAll(std::vector<Held>& held) {
  for (const Held& h : held) close(h.fd);
  held.clear();
}

Error listenOn(int fd, const addrinfo& at, sockaddr_storage* bound) {
  const int one = 1;
  socklen_t len = sizeof *bound;
  // A port left in TIME_WAIT by an earlier run may be taken again; one that
  // a process listens on may not.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, at.ai_addr, at.ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
    return ErrnoError(errno);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SilentListener>> SilentListener::Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return Errorf("could not resolve {}: {}", host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  sockaddr_storage bound{};
  Error err = fd < 0 || !setFlags(fd) ? ErrnoError(errno) : listenOn(fd, *found, &bound);
  int wake[2] = {-1, -1};
  if (!err && (pipe(wake) != 0 || !setFlags(wake[0]) || !setFlags(wake[1]))) {
    err = ErrnoError(errno);
  }
  if (err) {
    for (int f : {fd, wake[0], wake[1]}) {
      if (f >= 0) close(f);
    }
    return err;
  }
  return std::unique_ptr<SilentListener>(new SilentListener(fd, wake[0], wake[1], portOf(bound)));
}

SilentListener::~SilentListener() {
  for (int f : {listen_, wake_read_, wake_write_}) close(f);
}

void SilentListener::wake(std::atomic<bool>& flag) {
  flag = true;
  const char byte = 0;
  // A full pipe wakes Run as well.
  if (write(wake_write_, &byte, 1) < 0) return;
}

void SilentListener::DropConnections() { wake(drop_); }
void SilentListener::Stop() { wake(stop_); }

void SilentListener::Run() {
  std::vector<Held> held;
  std::vector<pollfd> fds;
  while (!stop_) {
    fds.assign({{listen_, POLLIN, 0}, {wake_read_, POLLIN, 0}});
    for (const Held& h : held) fds.push_back({h.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Journal(fmt::format("tcp-failed reason=\"{}\"", ErrnoError(errno).Message()));
      break;
    }
    // From the last, so that erasing keeps the indices of those still to see.
    for (size_t i = held.size(); i-- > 0;) {
      if (fds[2 + i].revents == 0 || drain(held[i])) continue;
      Journal(fmt::format("tcp-closed peer={} read={}", held[i].peer, held[i].read));
      close(held[i].fd);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents != 0) acceptAll(listen_, held);
    if (fds[1].revents != 0) {
      char buf[64];
      while (read(wake_read_, buf, sizeof buf) > 0) {
      }
      if (drop_.exchange(false)) {
        closeAll(held);
        Journal("connections-dropped");
      }
    }
  }
  closeAll(held);
}

}  // namespace vexo::transfer_server
