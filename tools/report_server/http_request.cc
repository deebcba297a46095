/*
 * Reads HTTP request text in two stages, so that it serves both a live connection and a recording.
 * HeadEnd finds where the head stops, ParseHead turns exactly that range into a request, and
 * BodyLength tells how many body bytes belong to it. ParseRawRequest runs the three in that order
 * over bytes that are already complete. All of them work on views, and the request keeps its own
 * copies.
 */
#include "report_server/http_request.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace vexo::report_server {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because views carry no terminator, and strncasecmp would accept a
  // mere prefix.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // The cast matters: isalnum is undefined for the negative values a plain char can hold.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line of s without its CRLF; s moves past it.
std::optional<std::string_view> line(std::string_view& s) {
  // Only CRLF ends a line. A lone CR or LF stays inside it and is caught by ParseHead's value
  // check.
  const size_t end = s.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view l = s.substr(0, end);
  s.remove_prefix(end + 2);
  return l;
}

Error parseRequestLine(std::string_view l, HttpRequest& r) {
  const size_t sp1 = l.find(' ');
  // Without a first space sp2 becomes npos too, so one test covers both. In "GET /a?b HTTP/1.1"
  // sp1 is 3 and sp2 is 8, leaving "/a?b" as the target.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Errorf("malformed request line");
  r.method = l.substr(0, sp1);
  r.target = l.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = l.substr(sp2 + 1);
  // Two spaces after the method give an empty target, and a further space later on ends up in the
  // version; both are refused.
  if (!isToken(r.method) || r.target.empty() || r.target.find(' ') != std::string::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return Errorf("malformed request line");
  }
  return {};
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  // A missing header and an empty one look alike here; HasHeader tells them apart.
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return sameName(h.first, name); });
}

std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

std::optional<size_t> HeadEnd(std::string_view buf) {
  const size_t at = buf.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // The 4 counts the blank line into the head, which ParseHead needs to see its end.
  return at + 4;
}

Result<HttpRequest> ParseHead(std::string_view head) {
  HttpRequest r;
  auto first = line(head);
  if (!first) return Errorf("the head does not end in an empty line");
  RETURN_IF_ERROR(parseRequestLine(*first, r));
  for (;;) {
    auto l = line(head);
    if (!l) return Errorf("the head does not end in an empty line");
    if (l->empty()) break;
    const size_t colon = l->find(':');
    // The name must be a token right up to the colon, so "Host : x" is refused for its space.
    if (colon == std::string_view::npos || !isToken(l->substr(0, colon))) {
      return Errorf("malformed header line");
    }
    const std::string_view value = trim(l->substr(colon + 1));
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
      return Errorf("malformed header line");
    }
    // Repeated headers stay separate entries, in the order received.
    r.headers.emplace_back(l->substr(0, colon), value);
  }
  if (!head.empty()) return Errorf("bytes after the head's empty line");
  return r;
}

Result<size_t> BodyLength(const HttpRequest& r) {
  if (r.HasHeader("Transfer-Encoding")) return Errorf("only Content-Length framing is served");
  if (!r.HasHeader("Content-Length")) return size_t{0};
  const std::string v = r.Header("Content-Length");
  // At most 12 digits and nothing else, so stoull can neither throw nor overflow.
  if (v.empty() || v.size() > 12 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("malformed Content-Length");
  }
  return static_cast<size_t>(std::stoull(v));
}

Result<HttpRequest> ParseRawRequest(std::string_view raw) {
  const auto end = HeadEnd(raw);
  if (!end) return Errorf("the head does not end in an empty line");
  ASSIGN_OR_RETURN(HttpRequest r, ParseHead(raw.substr(0, *end)));
  ASSIGN_OR_RETURN(const size_t length, BodyLength(r));
  // The subtraction cannot wrap, since HeadEnd's result lies within raw.
  if (raw.size() - *end != length) return Errorf("the body is not Content-Length bytes long");
  r.body = raw.substr(*end);
  return r;
}

}  // namespace vexo::report_server
