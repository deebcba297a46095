// The test server's -no-tls mode: a port that accepts TCP connections and
// never speaks, so that no TLS handshake ever completes. Each connection is
// held open, what arrives on it read and dropped, until the client closes it
// or the process drops its connections or ends.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"

namespace vexo::transfer_server {

class SilentListener {
 public:
  // Listens on host:port; port 0 picks a free one.
  static Result<std::unique_ptr<SilentListener>> Listen(const std::string& host, int port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  // Holds connections until Stop, on the calling thread; call it once.
  void Run();
  // Both return at once, from any thread; Run does the work.
  void DropConnections();
  void Stop();

 private:
  SilentListener(int listen_fd, int wake_read, int wake_write, int port)
      : listen_(listen_fd), wake_read_(wake_read), wake_write_(wake_write), port_(port) {}
  void wake(std::atomic<bool>& flag);

  const int listen_, wake_read_, wake_write_, port_;
  std::atomic<bool> drop_{false}, stop_{false};
};

}  // namespace vexo::transfer_server
