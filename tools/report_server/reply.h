// How the report server answers a request: an ordinary HTTP answer, or one
// of the misbehaviours a client must survive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vexo::report_server {

struct Reply {
  enum class Kind {
    kHttp,     // status, headers, body
    kGarbage,  // bytes that are not HTTP, then the connection closes
    kHang,     // nothing at all, until the client gives up and closes
  };
  Kind kind = Kind::kHttp;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body = R"({"id":"received"})";
  // When set, a body of this many filler bytes is streamed instead of body.
  size_t filler_bytes = 0;

  static Reply Ok() { return {}; }
  static Reply Status(int status);
  // 429, with a Retry-After and an X-Sentry-Rate-Limits header when given.
  static Reply TooManyRequests(std::optional<std::string> retry_after = std::nullopt,
                               std::optional<std::string> rate_limits = std::nullopt);
  static Reply Garbage() { return {.kind = Kind::kGarbage}; }
  static Reply Huge(size_t bytes = size_t{10} << 20) { return {.filler_bytes = bytes}; }
  static Reply Hang() { return {.kind = Kind::kHang}; }

  // The status line, the headers and, unless filler_bytes is set, the body.
  std::string Encode() const;
  // A short name for journals: "200", "429", "garbage", "huge", "hang".
  std::string Name() const;
};

// Answers named by a comma-separated list: "ok", a status code (100-599),
// "garbage", "huge", "hang"; 429 answers carry the headers given.
Result<std::vector<Reply>> ParseAnswers(std::string_view list,
                                        std::optional<std::string> retry_after = std::nullopt,
                                        std::optional<std::string> rate_limits = std::nullopt);

}  // namespace vexo::report_server
