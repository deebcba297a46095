/*
 * Forks and execs the report-server binary with its output redirected, then deals with it only
 * through a pipe, signals, its exit status and files in a temporary folder. The constructor makes
 * the folder, starts the child and takes the port from its first line of output; Requests and
 * WaitForRequests read the folder afresh on every call. status_ records that the child has been
 * reaped: once it is set, neither Terminate nor the destructor signals the pid again.
 * RunReportServer shares the spawn and wait helpers for runs that end by themselves.
 */
#include "report_server/report_server_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexo::report_server {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(VEXO_BINARY_DIR) + "/report-server";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the server; its standard output to out_fd, standard error to err.
pid_t spawn(const std::vector<std::string>& args, int out_fd, const std::string& err) {
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must stay unchanged until the exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
#ifdef __linux__
    // A test that dies on the spot leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out_fd, 1);
    dup2(e < 0 ? out_fd : e, 2);
    execv(cargv[0], cargv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  return pid;
}

// Polls, since waitpid has no time limit of its own. Death by a signal is reported as a shell
// does: SIGKILL (9) gives 137. After nullopt the child is still unreaped and remains the caller's
// to end.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The first line written to fd within the limit (without its newline).
std::string firstLine(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of file: the child closed its output, usually by exiting, before it finished a line.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // With no newline, find gives npos and substr returns whatever partial text arrived.
  return got.substr(0, got.find('\n'));
}

}  // namespace

ReportServerProcess::ReportServerProcess(std::vector<std::string> flags) {
  std::string pattern = (fs::temp_directory_path() / "report-server-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return;
  dir_ = pattern;
  fs::create_directories(dir_ + "/requests");
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> args = {"-port", "0", "-dir", dir_ + "/requests"};
  args.insert(args.end(), flags.begin(), flags.end());
  pid_ = spawn(args, out[1], dir_ + "/journal.txt");
  // While the parent held this write end, a child that died early would cause no end of file, and
  // firstLine would wait its full 20 seconds.
  close(out[1]);
  banner_ = firstLine(out[0], 20s);
  close(out[0]);
  constexpr std::string_view kListening = "listening on 127.0.0.1:";
  if (banner_.starts_with(kListening)) port_ = std::atoi(banner_.c_str() + kListening.size());
}

ReportServerProcess::~ReportServerProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string ReportServerProcess::Dsn(std::string_view key, std::string_view project) const {
  return fmt::format("http://{}@127.0.0.1:{}/{}", key, port_, project);
}

std::string ReportServerProcess::Journal() const { return readFile(dir_ + "/journal.txt"); }

std::vector<HttpRequest> ReportServerProcess::Requests() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir_ + "/requests", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".") && name.ends_with(".http")) names.push_back(it->path().string());
  }
  // Directory order is unspecified. The zero-padded names sort by arrival: 000002.http comes
  // before 000010.http.
  std::sort(names.begin(), names.end());
  std::vector<HttpRequest> out;
  for (const std::string& n : names) {
    if (Result<HttpRequest> r = ParseRawRequest(readFile(n)); r.ok()) out.push_back(std::move(*r));
  }
  return out;
}

bool ReportServerProcess::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks before checking the deadline, so even a zero limit gets one look.
  while (Requests().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// After a timeout status_ stays empty, so the destructor still kills the child; after success,
// further calls just return the stored status.
std::optional<int> ReportServerProcess::Terminate(std::chrono::milliseconds limit) {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    status_ = waitExit(pid_, limit);
  }
  return status_;
}

int RunReportServer(const std::vector<std::string>& args, std::string* output) {
  char name[] = "/tmp/report-server-run-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return -1;
  const pid_t pid = spawn(args, fd, name);
  close(fd);
  std::optional<int> status = waitExit(pid, 10s);
  if (!status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *output = readFile(name);
  unlink(name);
  return status.value_or(-1);
}

}  // namespace vexo::report_server
