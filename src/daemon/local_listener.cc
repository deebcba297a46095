#include "daemon/local_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <utility>

#include "base/task.h"
#include "log/log.h"

namespace vexo::daemon {

namespace {

// The system caps it at its own maximum.
constexpr int kBacklog = 4096;

bool setNonBlockingCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

Result<uint16_t> parsePort(const std::string& port, const std::string& address) {
  char* end = nullptr;
  const long n = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || n < 0 || n > 65535) {
    return Errorf("listen tcp: address {}: invalid port", address);
  }
  return static_cast<uint16_t>(n);
}

// Failures of the one connection on its way in, not of the listener (Linux
// also reports a new connection's network errors from accept).
bool connectionFailure(int err) {
  static constexpr int kErrors[] = {
      EINTR,    EAGAIN,      EWOULDBLOCK, ECONNABORTED, EPROTO,     EPERM,
      ENETDOWN, ENOPROTOOPT, EHOSTDOWN,   EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH,
#ifdef ENONET
      ENONET,
#endif
  };
  return std::find(std::begin(kErrors), std::end(kErrors), err) != std::end(kErrors);
}

// The next pending connection, set up as the RPC framework's own listener
// would set it up; -1 with errno set when there is none.
int acceptOne(int listener) {
#ifdef __linux__
  const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
#else
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  if (!setNonBlockingCloseOnExec(fd)) {
    close(fd);
    errno = ECONNABORTED;
    return -1;
  }
#endif
  const int one = 1;
  // Calls and answers are small: holding them back to fill segments only
  // delays them. A connection without it still works.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  // Where sends cannot ask for it themselves, a write to a connection the
  // client has dropped must fail rather than end the process.
  if (setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    close(fd);
    errno = ECONNABORTED;
    return -1;
  }
#endif
  return fd;
}

// Whether the client closed the connection while it waited to be accepted,
// sending nothing: such a connection carries no call.
bool closedUnused(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

Result<std::unique_ptr<LocalListener>> LocalListener::Listen(const std::string& port) {
  const std::string address = "127.0.0.1:" + port;
  ASSIGN_OR_RETURN(const uint16_t number, parsePort(port, address));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Wrap(ErrnoError(errno), "listen tcp {}: socket", address);
  std::unique_ptr<LocalListener> listener(new LocalListener(fd, address));
  if (!setNonBlockingCloseOnExec(fd)) {
    return Wrap(ErrnoError(errno), "listen tcp {}: fcntl", address);
  }
  // Connections of an earlier run still closing must not count as the port
  // being taken; a listener must. Port sharing (SO_REUSEPORT) stays off, so
  // a second daemon cannot listen beside this one.
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Wrap(ErrnoError(errno), "listen tcp {}: setsockopt", address);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(number);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Wrap(ErrnoError(errno), "listen tcp {}: bind", address);
  }
  if (listen(fd, kBacklog) != 0) return Wrap(ErrnoError(errno), "listen tcp {}: listen", address);
  return listener;
}

LocalListener::~LocalListener() { Stop(); }

Error LocalListener::Start(Handler handler) {
  int wake[2];
  if (pipe(wake) != 0) return Wrap(ErrnoError(errno), "accept on {}: pipe", address_);
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  if (!setNonBlockingCloseOnExec(wake_read_) || !setNonBlockingCloseOnExec(wake_write_)) {
    return Wrap(ErrnoError(errno), "accept on {}: fcntl", address_);
  }
  auto done = std::make_shared<Channel<bool>>(1);
  RETURN_IF_ERROR(
      StartTask(Background(), [this, handler = std::move(handler), done](const Context&) {
        acceptLoop(handler);
        done->TrySend(true);
      }));
  done_ = std::move(done);
  return {};
}

void LocalListener::Stop() {
  if (done_) {
    // The loop never reads the pipe, so one byte keeps it awake.
    while (write(wake_write_, "x", 1) < 0 && errno == EINTR) {
    }
    (void)done_->Receive(Background());
    done_.reset();
  }
  for (int* fd : {&fd_, &wake_read_, &wake_write_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool LocalListener::await(bool connections) {
  pollfd fds[2] = {{wake_read_, POLLIN, 0}, {fd_, POLLIN, 0}};
  const int timeout = connections ? -1 : static_cast<int>(kShortageRetry.count());
  int n = 0;
  do {
    n = poll(fds, connections ? 2 : 1, timeout);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && fds[0].revents != 0) return false;
  // Short of memory the wait itself can fail; pausing keeps the loop from
  // spinning on it.
  if (n < 0) std::this_thread::sleep_for(kShortageRetry);
  return true;
}

void LocalListener::acceptLoop(const Handler& handler) {
  // Whether accepting fails for want of resources: logged when that begins
  // and when it ends, not at every try.
  bool short_of_resources = false;
  while (await(true)) {
    const int fd = acceptOne(fd_);
    if (fd >= 0) {
      if (std::exchange(short_of_resources, false)) {
        log::WithField("Address", address_).Info("accepting connections again");
      }
      // Spares the handler's work on the backlog of clients that gave up.
      if (closedUnused(fd)) {
        close(fd);
      } else {
        handler(fd);
      }
      continue;
    }
    const int err = errno;
    if (connectionFailure(err)) continue;
    if (!std::exchange(short_of_resources, true)) {
      log::WithError(ErrnoError(err))
          .WithField("Address", address_)
          .WithField("Retry", kShortageRetry)
          .Warning("could not accept a connection; trying again shortly");
    }
    // The connection stays queued, so waiting for it would return at once.
    if (!await(false)) return;
  }
}

}  // namespace vexo::daemon
