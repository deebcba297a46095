#include "daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexo::testing {

namespace fs = std::filesystem;
namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

namespace {

template <typename Reply, typename Req, typename Open>
StreamReplies<Reply> RunStream(const std::vector<Req>& reqs, std::chrono::seconds deadline,
                               Open open) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  auto stream = open(&ctx);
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

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vexo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Fixture(const std::string& rel) { return std::string(VEXO_SOURCE_DIR) + "/tests/data/" + rel; }

pb::VexoFileData HashRequest(const std::string& path, const std::string& id) {
  pb::VexoFileData d;
  d.set_filepath(path);
  d.set_responseid(id);
  return d;
}

std::vector<std::string> SourceTypes(const pb::HashCollection& c) {
  std::vector<std::string> out;
  for (const auto& h : c.hashes()) out.push_back(h.sourcetype());
  return out;
}

StreamReplies<pb::HashCollection> GetHash(pb::FileUtil::Stub& stub,
                                          const std::vector<pb::VexoFileData>& reqs,
                                          std::chrono::seconds deadline) {
  return RunStream<pb::HashCollection>(
      reqs, deadline, [&stub](grpc::ClientContext* c) { return stub.GetHash(c); });
}

StreamReplies<pb::CheckResponse> CheckMatches(pb::FileUtil::Stub& stub,
                                              const std::vector<pb::CheckRequest>& reqs,
                                              std::chrono::seconds deadline) {
  return RunStream<pb::CheckResponse>(
      reqs, deadline, [&stub](grpc::ClientContext* c) { return stub.CheckMatches(c); });
}

DaemonProcess::DaemonProcess(ExtraFlags extra)
    : DaemonProcess([&extra] {
        std::vector<std::string> args = {"-port", std::to_string(FreePort())};
        args.insert(args.end(), extra.flags.begin(), extra.flags.end());
        return args;
      }()) {}

DaemonProcess::DaemonProcess(std::optional<std::vector<std::string>> args) {
  port_ = FreePort();
  // Explicit args that name the port decide it.
  if (args) {
    for (size_t i = 0; i + 1 < args->size(); ++i) {
      if ((*args)[i] == "-port") port_ = std::atoi((*args)[i + 1].c_str());
    }
  }
  std::vector<std::string> argv = {std::string(VEXO_BINARY_DIR) + "/vexo-transfer-util"};
  if (args) {
    argv.insert(argv.end(), args->begin(), args->end());
  } else {
    argv.push_back("-port");
    argv.push_back(std::to_string(port_));
  }
  const std::string err_path = home_.File("stderr.txt");
  pid_ = fork();
  if (pid_ == 0) {
    setenv("HOME", home_.path().c_str(), 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string DaemonProcess::LogPath() const {
  return home_.path() + "/Library/Logs/Vexo-Client/vexo-client-transfer-util.log";
}

std::shared_ptr<grpc::Channel> DaemonProcess::Channel() const {
  // The daemon may still be starting: retry connections quickly, and keep
  // each channel's back-off to itself. The minimum back-off is left alone:
  // the framework also takes it as the time a connection attempt may take,
  // and a busy machine (sanitizers, parallel tests) needs more than 50 ms.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials(), args);
}

std::unique_ptr<vexo::transfer_util::src::VexoUtil::Stub> DaemonProcess::VexoUtil() const {
  return vexo::transfer_util::src::VexoUtil::NewStub(Channel());
}
std::unique_ptr<vexo::transfer_util::src::FileUtil::Stub> DaemonProcess::FileUtil() const {
  return vexo::transfer_util::src::FileUtil::NewStub(Channel());
}
std::unique_ptr<vexo::transfer_util::src::FileTransfer::Stub> DaemonProcess::FileTransfer() const {
  return vexo::transfer_util::src::FileTransfer::NewStub(Channel());
}

bool DaemonProcess::WaitServing(std::chrono::seconds limit) {
  auto stub = VexoUtil();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitExit(0ms)) return false;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
    google::protobuf::Empty req;
    vexo::transfer_util::src::VexoVersion resp;
    if (stub->Version(&ctx, req, &resp).ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool DaemonProcess::WaitLog(const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void DaemonProcess::Signal(int sig) { kill(pid_, sig); }

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vexo::testing
