/*
 * Runs the built server as a child process and follows it through two files: standard output,
 * which yields the port, and standard error, which is the journal. The constructor writes
 * certificates, forks, then polls until a line with the port appears, the child ends or 20 seconds
 * pass. Later calls work on the recorded pid_ and port_. status_ marks a child that has been
 * reaped: once it is set, the pid is neither signalled nor waited for again. RunTransferServer
 * uses the same fork and polling for a run to its end.
 */
#include "transfer_server/server_process.h"

#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "transfer_server/certificates.h"
#include "transfer_server/options.h"

namespace vexo::testing {

namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(VEXO_BINARY_DIR) + "/transfer-server";

// Starts the server with `args`, standard output and error to the files.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> cargv;
  // The pointers lead into the strings of argv, so argv must not grow or change from here until
  // the exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
#ifdef __linux__
    // A test that dies on the spot (a sanitizer's halt) leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With one path for both, a single descriptor is shared, and with it the file offset; two
    // separate opens would write over each other.
    int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    execv(cargv[0], cargv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffers copied from the parent.
    _exit(127);
  }
  return pid;
}

// Polls instead of blocking; a limit of 0 makes one check. A child killed by signal 9 yields 128 +
// 9 = 137. Once a status is returned the child is reaped.
std::optional<int> waitPid(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

TransferServerProcess::TransferServerProcess(std::vector<std::string> flags) {
  auto certs = transfer_server::MakeTestCertificates();
  // Returning here leaves port_ at 0 and pid_ at -1, which the other methods take as no server.
  if (!certs.ok() || transfer_server::WriteTestCertificates(*certs, dir_.File("certs"))) return;
  std::vector<std::string> args = {"-cert",      dir_.File("certs/cert.pem"),
                                   "-key",       dir_.File("certs/key.pem"),
                                   "-port",      "0",
                                   "-uploads",   Uploads(),
                                   "-downloads", Downloads()};
  args.insert(args.end(), flags.begin(), flags.end());
  pid_ = spawn(args, dir_.File("stdout.txt"), dir_.File("journal.txt"));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && !WaitExit(0ms)) {
    std::string out = ReadFile(dir_.File("stdout.txt"));
    // Waits for the newline, so that a half-written port is not parsed: "...:54321\n" gives 54321.
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      port_ = std::atoi(out.substr(out.rfind(':', nl) + 1).c_str());
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

TransferServerProcess::~TransferServerProcess() {
  // A reaped pid may belong to another process by now, so it is left alone once status_ is set.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool TransferServerProcess::WaitJournal(const std::string& text,
                                        std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Journal().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void TransferServerProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> TransferServerProcess::WaitExit(std::chrono::milliseconds limit) {
  // The first status is kept, so later calls return it at once.
  if (!status_ && pid_ > 0) status_ = waitPid(pid_, limit);
  return status_;
}

std::shared_ptr<grpc::Channel> TransferServerProcess::Channel(const std::string& tls_name) const {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = CaPem();
  grpc::ChannelArguments args;
  // Without a pool of its own, a channel could share the connection of another with the same
  // target and settings.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(static_cast<int>(transfer_server::kMessageLimit));
  args.SetMaxSendMessageSize(static_cast<int>(transfer_server::kMessageLimit));
  // Tests that break connections want the next call to reconnect at once.
  // The minimum is left alone: it is also the time a TLS handshake may take,
  // which a sanitizer build stretches.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  if (!tls_name.empty()) args.SetSslTargetNameOverride(tls_name);
  return grpc::CreateCustomChannel(Address(), grpc::SslCredentials(tls), args);
}

int RunTransferServer(const std::vector<std::string>& args, std::string* output,
                      std::chrono::milliseconds limit) {
  TempDir dir;
  pid_t pid = spawn(args, dir.File("out.txt"), dir.File("out.txt"));
  auto status = waitPid(pid, limit);
  if (!status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *output = ReadFile(dir.File("out.txt"));
  // -1 stands for a run killed at the limit; statuses from waitPid are not negative.
  return status.value_or(-1);
}

}  // namespace vexo::testing
