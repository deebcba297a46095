// One HTTP connection's worth of libcurl for the sender's task: POST
// requests one at a time, each bounded by a connect and a total time-out,
// answers read only as far as the caps below. Abort, from any thread, ends
// the request under way at once: a hanging server never holds up a close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vexo::errorreport::client {

struct HttpResponse {
  int status = 0;
  // Values of the headers the sender acts on; empty when absent.
  std::string retry_after{};
  std::string rate_limits{};
  // At most kMaxResponseBody bytes: reading stops there.
  std::string body{};
};

class HttpTransport {
 public:
  static constexpr size_t kMaxResponseBody = 16 << 10;
  static constexpr size_t kMaxHeaderValue = 8 << 10;

  struct Options {
    Clock::duration connect_timeout = std::chrono::seconds(2);
    Clock::duration request_timeout = std::chrono::seconds(5);
    std::string user_agent{};
  };

  static Result<std::unique_ptr<HttpTransport>> New(Options options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends body to url with the headers ("Name: value"); the answer once its
  // status line and headers have arrived (a body larger than the cap is cut
  // short, the answer stands). Fails on a network error, a time-out, an
  // answer that is not HTTP, or an abort. Not for concurrent use.
  Result<HttpResponse> Post(const std::string& url, const std::vector<std::string>& headers,
                            const std::string& body);

  // Ends the request under way and fails every later one. Any thread.
  void Abort();

  // What the handle and its callbacks share; opaque.
  struct State;

 private:
  explicit HttpTransport(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace vexo::errorreport::client
