// Runs the built transfer-server as a child process for tests: fresh
// certificates, empty upload and download folders, an ephemeral port on
// 127.0.0.1, and its journal (standard error) kept in a file.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.h"

namespace vexo::testing {

class TransferServerProcess {
 public:
  // Starts the server with `flags` after its own -cert, -key, -port,
  // -uploads and -downloads, and waits until it prints its port.
  explicit TransferServerProcess(std::vector<std::string> flags = {});
  ~TransferServerProcess();

  // 0 when the server did not start; Journal() then tells why.
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string CaFile() const { return dir_.File("certs/ca.pem"); }
  std::string CaPem() const { return ReadFile(CaFile()); }
  std::string Uploads() const { return dir_.File("uploads"); }
  std::string Downloads() const { return dir_.File("downloads"); }

  std::string Journal() const { return ReadFile(dir_.File("journal.txt")); }
  bool WaitJournal(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void Signal(int sig);
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // A TLS channel to the server that trusts the test CA, with a connection
  // of its own. With `tls_name`, the certificate is checked for that name
  // rather than for 127.0.0.1 (no name is looked up: the resolver library
  // leaks under the leak checker).
  std::shared_ptr<grpc::Channel> Channel(const std::string& tls_name = "") const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs transfer-server with exactly `args` to its end (killed after
// `limit`) and returns its exit status; its output goes to `output`.
int RunTransferServer(const std::vector<std::string>& args, std::string* output,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vexo::testing
