/*
 * Launches child processes with fork and exec, and gives tests the means to talk to them and to
 * wait for their end. A DaemonProcess settles its port and then start() forks the child with its
 * own HOME and with stderr sent to a file there. Tests normally call WaitServing next, then use
 * the gRPC stubs or poll the log, which is read afresh at each look. A ProgramAs is driven over
 * two pipes instead: ReadLine and Wait share one buffer of bytes read but not yet returned. Both
 * classes remember the result once the child is reaped, so a later wait or the destructor leaves
 * the pid alone.
 */
#include "daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string_view>
#include <utility>

// Not declared by every system's headers.
extern char** environ;

namespace vexo::testing {

namespace fs = std::filesystem;
namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. getsockname then writes the choice back into addr
  // in network byte order, hence the ntohs.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vexo-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and path_ can be taken
  // only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error_code reports failure without throwing, as a destructor must not
  // throw.
  fs::remove_all(path_, ec);
}

// A file that can't be opened gives an empty string, which lets the log be polled before the
// daemon has created it.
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

std::string Fixture(const std::string& rel) {
  return std::string(VEXO_SOURCE_DIR) + "/tests/data/" + rel;
}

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

Sent SendUUIDs(pb::FileTransfer::Stub& stub, const std::string& method,
               const std::vector<std::string>& uuids) {
  grpc::ClientContext ctx;
  google::protobuf::Empty resp;
  std::unique_ptr<grpc::ClientWriter<pb::TransferItem>> w;
  if (method == "pause") w = stub.PauseTransfer(&ctx, &resp);
  if (method == "resume") w = stub.ResumeTransfer(&ctx, &resp);
  if (method == "cancel") w = stub.CancelTransfer(&ctx, &resp);
  Sent out;
  // None of the three names matched, so no call was opened and there is nothing to finish.
  if (!w) {
    out.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no such method: " + method);
    return out;
  }
  for (const auto& u : uuids) {
    pb::TransferItem item;
    item.set_uuid(u);
    // A refused write means the call is already over. Finish below then tells why, and `written`
    // counts just the messages taken before.
    if (!w->Write(item)) break;
    ++out.written;
  }
  w->WritesDone();
  out.status = w->Finish();
  return out;
}

namespace {

// Null-terminated pointers into `strings`, for exec.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  // The pointers stay valid only while `strings` and its elements are left unchanged, so the
  // caller keeps it alive until exec.
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In a child between fork and exec (async-signal-safe calls only): takes the
// limit and drops to the user, or ends the child with status 126.
void becomeInChild(std::optional<uid_t> uid, const std::optional<rlimit>& open_files) {
  // The limit comes first, while the child still has its starting privileges: raising a hard limit
  // needs them.
  if (open_files && setrlimit(RLIMIT_NOFILE, &*open_files) != 0) _exit(126);
  // setuid has to be last. Once the user is dropped, the process may no longer change its groups.
  if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
}

// A plain exit(3) gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137.
int exitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

ProgramAs::ProgramAs(uid_t uid, const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = cStrings(args);
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  // The copies dup2 makes on 0 and 1 don't inherit this flag, so exec closes just the original
  // pipe ends. Otherwise the program would hold a write end of its own input and never see its end
  // when Wait closes in_.
  for (int fd : {in[0], in[1], out[0], out[1]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    becomeInChild(uid, std::nullopt);
    execve(cargv[0], cargv.data(), environ);
    _exit(127);
  }
  // The parent gives up the child's ends. Keeping out[1] open would stop reads from out_ from ever
  // reaching end of file.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ProgramAs::~ProgramAs() { Wait(); }

std::string ProgramAs::ReadLine() {
  if (ran_) return "";
  char buf[4096];
  size_t eol = 0;
  // One read may bring part of a line or several. With "a\nb" buffered this returns "a" and leaves
  // "b" for the next call or for Wait.
  while ((eol = unread_.find('\n')) == std::string::npos) {
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::exchange(unread_, "");
    unread_.append(buf, static_cast<size_t>(n));
  }
  std::string line = unread_.substr(0, eol);
  unread_.erase(0, eol + 1);
  return line;
}

// Closing the input first lets a program that reads to the end of its input finish. The output is
// drained before waitpid, since a child blocked on a full pipe would never exit.
Ran ProgramAs::Wait() {
  if (ran_) return *ran_;
  close(in_);
  Ran ran;
  char buf[4096];
  for (ssize_t n; (n = read(out_, buf, sizeof buf)) != 0;) {
    if (n > 0) unread_.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(out_);
  ran.out = std::exchange(unread_, "");
  int st = 0;
  // If the child can't be reaped, the status keeps its initial -1.
  if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) ran.status = exitStatus(st);
  ran_ = ran;
  return ran;
}

Ran RunAs(uid_t uid, const std::vector<std::string>& argv) { return ProgramAs(uid, argv).Wait(); }

// An empty list of fragments matches every line.
bool HasAll(const std::string& line, const std::vector<std::string>& fragments) {
  for (const auto& f : fragments) {
    if (line.find(f) == std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> LinesWith(const std::string& text,
                                   const std::vector<std::string>& fragments) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (HasAll(line, fragments)) out.push_back(line);
  }
  return out;
}

DaemonProcess::DaemonProcess(ExtraFlags extra) : DaemonProcess(Launch{std::move(extra.flags)}) {}

DaemonProcess::DaemonProcess(std::optional<std::vector<std::string>> args) {
  port_ = FreePort();
  // Explicit args that name the port decide it.
  if (args) {
    // Stopping one short keeps i + 1 in range. {"-port", "7000"} sets port_ to 7000, and with
    // several "-port" flags the last one counts.
    for (size_t i = 0; i + 1 < args->size(); ++i) {
      if ((*args)[i] == "-port") port_ = std::atoi((*args)[i + 1].c_str());
    }
  }
  std::vector<std::string> argv = {std::string(VEXO_BINARY_DIR) + "/vexo-transfer-util"};
  // An empty list is not the same as no list: it starts the daemon with no flags at all.
  if (args) {
    argv.insert(argv.end(), args->begin(), args->end());
  } else {
    argv.push_back("-port");
    argv.push_back(std::to_string(port_));
  }
  start(std::move(argv), Launch{});
}

DaemonProcess::DaemonProcess(Launch launch) {
  port_ = FreePort();
  std::vector<std::string> argv = {std::string(VEXO_BINARY_DIR) + "/vexo-transfer-util", "-port",
                                   std::to_string(port_)};
  argv.insert(argv.end(), launch.flags.begin(), launch.flags.end());
  start(std::move(argv), launch);
}

void DaemonProcess::start(std::vector<std::string> argv, const Launch& launch) {
  // Done before the fork, so that the child can write to its home once it has dropped to that
  // user.
  if (launch.uid && chown(home_.path().c_str(), *launch.uid, *launch.uid) != 0) {
    throw std::runtime_error("chown " + home_.path());
  }
  const std::string err_path = home_.File("stderr.txt");
  // Everything the child needs is built before fork: the test process has
  // threads, so the child may only make async-signal-safe calls.
  std::vector<char*> cargv = cStrings(argv);
  std::vector<std::string> env = {"HOME=" + home_.path()};
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited HOME is left out, so the child sees one value and not two competing entries.
    if (std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
  }
  std::vector<char*> cenv = cStrings(env);
  pid_ = fork();
  if (pid_ == 0) {
    // Opened before the user changes, so the file is created with the test process's rights.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    becomeInChild(launch.uid, launch.open_files);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  // A known status means the pid was already reaped and may belong to another process by now. The
  // kill and wait run before home_ is destroyed, so the folder is removed after the daemon is
  // gone.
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
    // A zero limit makes one check without blocking, so a daemon that died at start ends the wait
    // early.
    if (WaitExit(0ms)) return false;
    grpc::ClientContext ctx;
    // Each attempt has its own short deadline, so one stuck call can't use up the whole limit. A
    // ClientContext serves one call only, hence a new one each round.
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

bool DaemonProcess::WaitLogLines(const std::vector<std::string>& fragments, size_t n,
                                 std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looking before testing the deadline gives at least one look at the log, even with a limit of
    // zero.
    if (LinesWith(Log(), fragments).size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void DaemonProcess::Signal(int sig) { kill(pid_, sig); }

// Polls every 10 ms without blocking. On a time-out the child keeps running, and a later call may
// wait again. The status is stored because waitpid can collect it only once.
std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = exitStatus(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vexo::testing
