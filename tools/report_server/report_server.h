// The report server: a small HTTP/1.1 server on loopback that records every
// request it receives and answers as it is told, for tests of the
// error-report client and of the daemon that uses it. One task accepts,
// one task serves each connection (kept alive between requests).
//
//   ASSIGN_OR_RETURN(auto server, ReportServer::Start());
//   server->AnswerNext({Reply::TooManyRequests("5")});
//   ... client sends to server->Dsn() ...
//   server->WaitForRequests(1, 10s);
//   HttpRequest r = server->Requests()[0];
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "report_server/http_request.h"
#include "report_server/reply.h"

namespace vexo::report_server {

struct ServerState;

class ReportServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free one
    // When set, each request is also written there whole, as it arrived,
    // to 000001.http, 000002.http, ... (each file complete once it exists).
    std::string record_dir{};
    size_t max_body = size_t{32} << 20;  // larger requests are answered 413
    // Called with one line for each request answered (any thread).
    std::function<void(const std::string&)> journal{};
  };

  static Result<std::unique_ptr<ReportServer>> Start(Options options);
  static Result<std::unique_ptr<ReportServer>> Start() { return Start(Options()); }
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Address() const;
  // "http://{key}@127.0.0.1:PORT{prefix}/{project}"
  std::string Dsn(std::string_view key = "public", std::string_view project = "42",
                  std::string_view prefix = "") const;

  // The answer to every request after those given to AnswerNext; Ok() at
  // first.
  void Answer(Reply reply);
  // One answer each for the next requests, in order, before Answer's.
  void AnswerNext(std::vector<Reply> replies);

  // Every request received, in order of arrival (recorded before it is
  // answered).
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // Whether at least n requests have arrived within `limit`.
  bool WaitForRequests(size_t n, Clock::duration limit) const;

  // Ends every connection, also those hanging, and the accepting task;
  // returns once they have ended. The destructor stops too.
  void Stop();

 private:
  ReportServer(std::shared_ptr<ServerState> state, int port)
      : state_(std::move(state)), port_(port) {}

  std::shared_ptr<ServerState> state_;
  const int port_;
};

}  // namespace vexo::report_server
