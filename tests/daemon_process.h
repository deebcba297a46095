// Starts the built daemon as a child process on a free loopback port with a
// temporary home folder, for end-to-end tests over real gRPC.
#pragma once

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexo_transfer.grpc.pb.h"

namespace vexo::testing {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh folder under the temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// The path of `rel` under the source tree's tests/data.
std::string Fixture(const std::string& rel);

// A hashing request for the file at `path`, answered under `id`.
vexo::transfer_util::src::VexoFileData HashRequest(const std::string& path, const std::string& id);

// The source types of a collection's hashes, in order.
std::vector<std::string> SourceTypes(const vexo::transfer_util::src::HashCollection& c);

// What one hashing stream gave back.
template <typename Reply>
struct StreamReplies {
  std::vector<Reply> replies;
  grpc::Status status;
  // Requests the stream took before it refused one (it sends no more then).
  size_t written = 0;
};

// One GetHash (CheckMatches) stream on `stub` ending `deadline` from now:
// sends the requests in order, half-closes, reads every reply, finishes.
StreamReplies<vexo::transfer_util::src::HashCollection> GetHash(
    vexo::transfer_util::src::FileUtil::Stub& stub,
    const std::vector<vexo::transfer_util::src::VexoFileData>& reqs,
    std::chrono::seconds deadline = std::chrono::seconds(60));
StreamReplies<vexo::transfer_util::src::CheckResponse> CheckMatches(
    vexo::transfer_util::src::FileUtil::Stub& stub,
    const std::vector<vexo::transfer_util::src::CheckRequest>& reqs,
    std::chrono::seconds deadline = std::chrono::seconds(60));

class DaemonProcess {
 public:
  // Starts the daemon with HOME pointed at a temporary folder. With no
  // explicit args it gets "-port <free port>".
  explicit DaemonProcess(std::optional<std::vector<std::string>> args = std::nullopt);
  // Flags given after "-port <free port>".
  struct ExtraFlags {
    std::vector<std::string> flags;
  };
  explicit DaemonProcess(ExtraFlags extra);
  ~DaemonProcess();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& home() const { return home_.path(); }
  std::string LogPath() const;
  std::string Log() const { return ReadFile(LogPath()); }
  std::string Stderr() const { return ReadFile(home_.File("stderr.txt")); }

  // Waits until the daemon answers Version; false if it exits or times out.
  bool WaitServing(std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20));
  void Signal(int sig);
  // The exit status, or nullopt when the process did not end in time
  // (it is then killed). A death by signal is reported as 128 + signal.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::shared_ptr<grpc::Channel> Channel() const;
  std::unique_ptr<vexo::transfer_util::src::VexoUtil::Stub> VexoUtil() const;
  std::unique_ptr<vexo::transfer_util::src::FileUtil::Stub> FileUtil() const;
  std::unique_ptr<vexo::transfer_util::src::FileTransfer::Stub> FileTransfer() const;

 private:
  TempDir home_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace vexo::testing
