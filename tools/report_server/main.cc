// report-server: the recording HTTP server of the error-report tests, as a
// program. Prints "listening on 127.0.0.1:PORT" once it serves, one line per
// request on standard error, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report_server/report_server.h"

namespace vexo::report_server {
namespace {

// Goes to standard error after a help request, a bad flag or a bad answer list.
constexpr char kUsage[] = R"(usage: report-server [flags]
  -port N          port on 127.0.0.1 (default 0: a free one)
  -dir DIR         write each request, whole as received, to DIR/000001.http, ...
  -answer LIST     answers, comma-separated, the last one for every later request:
                   ok, a status code, garbage (bytes that are not HTTP), huge (a
                   10 MB body), hang (no answer until the client closes); default ok
  -retry-after S   the Retry-After header of 429 answers
  -rate-limits L   the X-Sentry-Rate-Limits header of 429 answers
  -max-body N      larger requests are answered 413 (default 32 MiB)
)";

// The answer list stays text until every flag is read, because -retry-after and -rate-limits may
// follow -answer and ParseAnswers needs all three.
struct Flags {
  ReportServer::Options server;
  std::string answers = "ok";
  std::optional<std::string> retry_after, rate_limits;
};

// Flags as "-name value" or "-name=value", one or two dashes.
bool parse(const std::vector<std::string>& args, Flags* f, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    // The comma operator sets the message and then returns false.
    if (!name.starts_with("-")) return *error = "unexpected argument " + name, false;
    name.erase(0, name.starts_with("--") ? 2 : 1);
    // "-port=80" is split at its first "=", so a value may itself contain "=". Without one, the
    // value is the next argument.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (name == "h" || name == "help") {
      // An empty message with a false result means that help was asked for; run then exits with 0
      // instead of 2.
      return *error = "", false;
    } else if (i + 1 < args.size()) {
      // Advancing i keeps the value from being read as a flag. It is taken as it stands, even when
      // it starts with a dash.
      value = args[++i];
    } else {
      return *error = "flag -" + name + " needs a value", false;
    }
    char* end = nullptr;
    if (name == "port" || name == "max-body") {
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      // strtoull stops at the first character it cannot use, so for "80x" end points at "x" and
      // the value is refused.
      if (value.empty() || *end != '\0' || (name == "port" && n > 65535)) {
        return *error = "flag -" + name + " takes a number", false;
      }
      if (name == "port") {
        f->server.port = static_cast<int>(n);
      } else {
        f->server.max_body = n;
      }
    } else if (name == "dir") {
      f->server.record_dir = value;
    } else if (name == "answer") {
      f->answers = value;
    } else if (name == "retry-after") {
      f->retry_after = value;
    } else if (name == "rate-limits") {
      f->rate_limits = value;
    } else {
      return *error = "unknown flag -" + name, false;
    }
  }
  return true;
}

// Exit status: 0 after help or a stop by signal, 2 for a bad command line, 1 when the directory or
// the server cannot be set up.
int run(const std::vector<std::string>& args) {
  Flags flags;
  std::string error;
  if (!parse(args, &flags, &error)) {
    std::fprintf(stderr, "%s%s%s", error.c_str(), error.empty() ? "" : "\n", kUsage);
    return error.empty() ? 0 : 2;
  }
  Result<std::vector<Reply>> answers =
      ParseAnswers(flags.answers, flags.retry_after, flags.rate_limits);
  if (!answers.ok()) {
    std::fprintf(stderr, "%s\n%s", answers.error().Message().c_str(), kUsage);
    return 2;
  }
  if (!flags.server.record_dir.empty()) {
    std::error_code ec;
    // A directory that already exists is no error. This comes before the server starts because
    // recording opens files in the directory without creating it.
    std::filesystem::create_directories(flags.server.record_dir, ec);
    if (ec) {
      std::fprintf(stderr, "could not create %s: %s\n", flags.server.record_dir.c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  // Connections are served by separate tasks that may log at once; the lock keeps their lines
  // whole. Being static, the mutex is usable in the lambda without a capture.
  static std::mutex journal_mu;
  flags.server.journal = [](const std::string& line) {
    std::lock_guard l(journal_mu);
    std::fprintf(stderr, "%s\n", line.c_str());
  };

  // Signals are taken by sigwait below, in whichever thread; blocked before
  // any task starts so that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A client that closes in the middle of an answer then shows up as a failed send instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  Result<std::unique_ptr<ReportServer>> server = ReportServer::Start(flags.server);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  // The last answer becomes the standing one and the others are queued: "ok,429,hang" queues 200
  // and 429, then hangs on every later request. ParseAnswers never succeeds with an empty list, so
  // back() is valid.
  Reply standing = answers->back();
  answers->pop_back();
  (*server)->AnswerNext(std::move(*answers));
  (*server)->Answer(std::move(standing));
  std::printf("listening on %s\n", (*server)->Address().c_str());
  // Standard output is normally buffered when it is a pipe, and a test waiting for the address
  // would not see it without the flush.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  return 0;
}

}  // namespace
}  // namespace vexo::report_server

int main(int argc, char** argv) {
  return vexo::report_server::run(std::vector<std::string>(argv + 1, argv + argc));
}
