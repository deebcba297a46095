// Runs the built report-server as a child process for tests: a free port on
// 127.0.0.1, its requests recorded in a temporary folder, its journal
// (standard error) in a file there. Another process cannot say when a
// request arrives, so waiting for one looks at the folder every few
// milliseconds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report_server/http_request.h"

namespace vexo::report_server {

class ReportServerProcess {
 public:
  // Starts the server with `flags` after its own -port and -dir, and waits
  // until it says where it listens.
  explicit ReportServerProcess(std::vector<std::string> flags = {});
  ~ReportServerProcess();
  ReportServerProcess(const ReportServerProcess&) = delete;
  ReportServerProcess& operator=(const ReportServerProcess&) = delete;

  // 0 when the server did not start; Journal() then tells why.
  int port() const { return port_; }
  // The first line the server printed.
  const std::string& Banner() const { return banner_; }
  std::string Dsn(std::string_view key = "public", std::string_view project = "42") const;
  std::string Journal() const;

  // The requests recorded so far, in order of arrival; a record that does
  // not parse is left out.
  std::vector<HttpRequest> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Ends the server with SIGTERM; its exit status, nullopt when it did not
  // end within the limit.
  std::optional<int> Terminate(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string banner_;
  std::optional<int> status_;
};

// Runs report-server with exactly `args` to its end and returns its exit
// status; its standard output and error go to *output.
int RunReportServer(const std::vector<std::string>& args, std::string* output);

}  // namespace vexo::report_server
