/*
 * Builds answers and turns them into bytes and names. ParseAnswers maps each word of a list to one
 * of the Reply factories, and the server later calls Encode for the wire and Name for its journal.
 * Encode is meant for ordinary HTTP replies; garbage and hanging ones are told apart by their kind
 * and handled by the sender.
 */
#include "report_server/reply.h"

#include <fmt/format.h>

#include <algorithm>

namespace vexo::report_server {

namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // The phrase is only informative, so any other code gets a placeholder.
      return "Status";
  }
}

}  // namespace

Reply Reply::Status(int status) {
  Reply r;
  r.status = status;
  // Doubled braces are fmt's escape for literal ones.
  r.body = fmt::format(R"({{"detail":"answered {} on request"}})", status);
  return r;
}

Reply Reply::TooManyRequests(std::optional<std::string> retry_after,
                             std::optional<std::string> rate_limits) {
  Reply r = Status(429);
  if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
  if (rate_limits) r.headers.emplace_back("X-Sentry-Rate-Limits", *rate_limits);
  return r;
}

std::string Reply::Encode() const {
  // The announced length is that of the filler, although Encode leaves the filler out; the sender
  // must stream exactly that many bytes after the returned text.
  const size_t length = filler_bytes > 0 ? filler_bytes : body.size();
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                  status, reason(status), length);
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  if (filler_bytes == 0) out += body;
  return out;
}

std::string Reply::Name() const {
  switch (kind) {
    case Kind::kGarbage:
      return "garbage";
    case Kind::kHang:
      return "hang";
    case Kind::kHttp:
      break;
  }
  // Filler takes precedence over the status, so a huge reply is not listed as "200".
  return filler_bytes > 0 ? "huge" : std::to_string(status);
}

Result<std::vector<Reply>> ParseAnswers(std::string_view list,
                                        std::optional<std::string> retry_after,
                                        std::optional<std::string> rate_limits) {
  std::vector<Reply> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // A trailing comma is harmless, as "ok," leaves nothing to read after "ok". In "ok,,429" the
    // middle item is empty and is refused as unknown.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "ok") {
      out.push_back(Reply::Ok());
    } else if (item == "garbage") {
      out.push_back(Reply::Garbage());
    } else if (item == "huge") {
      out.push_back(Reply::Huge());
    } else if (item == "hang") {
      out.push_back(Reply::Hang());
    } else if (item.size() == 3 &&
               std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               item >= "100" && item <= "599") {
      // The item is exactly three digits here, so stoi cannot throw, and comparing it as text with
      // "100" and "599" gave the numeric order.
      const int status = std::stoi(std::string(item));
      // The two optional headers go on 429 answers only; other codes ignore them.
      out.push_back(status == 429 ? Reply::TooManyRequests(retry_after, rate_limits)
                                  : Reply::Status(status));
    } else {
      return Errorf("unknown answer {:?}: use ok, a status code, garbage, huge or hang",
                    std::string(item));
    }
  }
  if (out.empty()) return Errorf("no answer given");
  return out;
}

}  // namespace vexo::report_server
