// Starts the built daemon as a child process on a free loopback port with a
// temporary home folder, for end-to-end tests over real gRPC.
#pragma once

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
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

// One call of a streaming method (as &FileUtil::Stub::GetHash) on `stub`,
// ending `deadline` from now: sends the requests in order until the stream
// refuses one, half-closes, reads every reply, finishes.
template <typename Stub, typename Req, typename Reply>
StreamReplies<Reply> RunStream(
    Stub& stub,
    std::unique_ptr<grpc::ClientReaderWriter<Req, Reply>> (Stub::*method)(grpc::ClientContext*),
    const std::vector<Req>& reqs, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  auto stream = (stub.*method)(&ctx);
  StreamReplies<Reply> out;
  for (const auto& r : reqs) {
    if (!stream->Write(r)) break;
    ++out.written;
  }
  stream->WritesDone();
  Reply reply;
  while (stream->Read(&reply)) out.replies.push_back(reply);
  out.status = stream->Finish();
  return out;
}

// What a call that only sends gave back.
struct Sent {
  grpc::Status status;
  size_t written = 0;  // messages the call took before it refused one
};

// Sends the ids on one PauseTransfer, ResumeTransfer or CancelTransfer call
// (method "pause", "resume" or "cancel"); any other method sends nothing and
// is INVALID_ARGUMENT.
Sent SendUUIDs(vexo::transfer_util::src::FileTransfer::Stub& stub, const std::string& method,
               const std::vector<std::string>& uuids);

// What a program run to its end printed on standard output, and its exit
// status (128 + signal for a death by signal).
struct Ran {
  int status = -1;
  std::string out;
};

// A program running as another user, its standard input and output piped
// to this process. Destroying it closes its input and waits for its end.
class ProgramAs {
 public:
  // Starts argv[0] with its arguments as the user `uid` (with the group of
  // the same number) and this process's environment.
  ProgramAs(uid_t uid, const std::vector<std::string>& argv);
  ~ProgramAs();
  ProgramAs(const ProgramAs&) = delete;
  ProgramAs& operator=(const ProgramAs&) = delete;

  // The next line it prints, without its end; what is left once it closes
  // its output.
  std::string ReadLine();
  // Closes its input and waits for its end; `out` is what ReadLine did not
  // return.
  Ran Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string unread_;
  std::optional<Ran> ran_;
};

// Runs the program as ProgramAs does and waits for its end.
Ran RunAs(uid_t uid, const std::vector<std::string>& argv);

// Whether `line` holds every one of the fragments.
bool HasAll(const std::string& line, const std::vector<std::string>& fragments);

// The lines of `text` that hold every one of the fragments, in order.
std::vector<std::string> LinesWith(const std::string& text,
                                   const std::vector<std::string>& fragments);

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
  // How the daemon starts beyond its flags, which follow "-port <free port>".
  struct Launch {
    std::vector<std::string> flags = {};
    // The user it runs as, with the group of the same number; its home
    // folder is handed to it.
    std::optional<uid_t> uid = std::nullopt;
    // Its RLIMIT_NOFILE, soft and hard, as it starts.
    std::optional<rlimit> open_files = std::nullopt;
  };
  explicit DaemonProcess(Launch launch);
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
  // Waits until the log holds at least n lines that each hold every one of
  // the fragments.
  bool WaitLogLines(const std::vector<std::string>& fragments, size_t n = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void Signal(int sig);
  // The exit status, or nullopt when the process did not end in time
  // (it is then killed). A death by signal is reported as 128 + signal.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::shared_ptr<grpc::Channel> Channel() const;
  std::unique_ptr<vexo::transfer_util::src::VexoUtil::Stub> VexoUtil() const;
  std::unique_ptr<vexo::transfer_util::src::FileUtil::Stub> FileUtil() const;
  std::unique_ptr<vexo::transfer_util::src::FileTransfer::Stub> FileTransfer() const;

 private:
  void start(std::vector<std::string> argv, const Launch& launch);

  TempDir home_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace vexo::testing
