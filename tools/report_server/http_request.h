// An HTTP/1.1 request as the report server receives it, and the reader of
// its head; the same reader takes apart the raw requests the server records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vexo::report_server {

struct HttpRequest {
  std::string method{};
  std::string target{};                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers{};  // in order, names as sent
  std::string body{};

  // The first header of that name, in any case; empty when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

// Heads larger than this are refused.
inline constexpr size_t kMaxHead = 64 << 10;

// Where the head in buf ends (just past its empty line); nullopt while it
// has not all arrived.
std::optional<size_t> HeadEnd(std::string_view buf);

// The request line and headers of a complete head (body left empty). Any
// deviation from HTTP/1.x syntax is an error.
Result<HttpRequest> ParseHead(std::string_view head);

// The Content-Length of a request: 0 when absent; an error when it is not a
// number or the request uses another framing.
Result<size_t> BodyLength(const HttpRequest& request);

// A whole raw request, head and body, as the server records it.
Result<HttpRequest> ParseRawRequest(std::string_view raw);

}  // namespace vexo::report_server
