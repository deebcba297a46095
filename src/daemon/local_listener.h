// The local server's listening socket on 127.0.0.1 and the loop that accepts
// its connections. The daemon keeps these rather than leaving them to the RPC
// framework, whose listener gives up for good at the first accept that fails
// for want of descriptors: this loop waits a moment and carries on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"

namespace vexo::daemon {

class LocalListener {
 public:
  // Takes each accepted connection: a non-blocking, close-on-exec socket
  // that is the handler's to close.
  using Handler = std::function<void(int fd)>;

  // Binds 127.0.0.1:port and listens. Fails when another socket holds the
  // port: "listen tcp 127.0.0.1:9091: bind: Address already in use".
  static Result<std::unique_ptr<LocalListener>> Listen(const std::string& port);
  // Stops, as Stop does.
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Accepts connections on a task of its own and hands each to `handler`
  // on that task, one at a time.
  Error Start(Handler handler);
  // Ends the loop, waits for it and closes the socket: once it returns no
  // handler runs or will, and connections not yet accepted are refused.
  void Stop();

  // The pause before accepting again after an accept failed for want of
  // descriptors or memory: no event tells when some are free again.
  static constexpr auto kShortageRetry = std::chrono::milliseconds(100);

 private:
  LocalListener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  void acceptLoop(const Handler& handler);
  // Waits until a connection is pending or, with `connections` false, for
  // the pause after a shortage; false once Stop was called.
  bool await(bool connections);

  int fd_;
  std::string address_;
  // Stop writes to the pipe to wake the loop from its wait.
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::shared_ptr<Channel<bool>> done_;
};

}  // namespace vexo::daemon
