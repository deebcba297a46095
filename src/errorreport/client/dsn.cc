#include "errorreport/client/dsn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vexo::errorreport::client {

namespace {

// No reason quotes the DSN: any part of it may be the secret.
Error invalid(std::string_view reason) {
  return Error::WithCause(fmt::format("invalid DSN: {}", reason), ErrInvalidDsn());
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

template <typename Pred>
bool all(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isHostChar(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_'; }
bool isIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}
bool isIdChar(char c) { return isAlnum(c) || c == '-' || c == '_'; }
bool isPathChar(char c) {
  return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:@%/").find(c) != std::string_view::npos;
}

Result<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !all(s, [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid("the port is not a number");
  }
  int port = 0;
  for (char c : s) port = port * 10 + (c - '0');
  if (port < 1 || port > 65535) return invalid("the port is out of range");
  return port;
}

}  // namespace

const Error& ErrInvalidDsn() {
  static const Error& e = Immortal(Error::New("invalid DSN"));
  return e;
}

Result<Dsn> Dsn::Parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) return invalid("it is empty");
  if (text.size() > 2048) return invalid("it is longer than 2048 characters");
  if (!all(text, [](char c) { return c > ' ' && c != 0x7f; })) {
    return invalid("it holds white space or control characters");
  }
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return invalid("the scheme is missing");
  Dsn d;
  d.scheme_ = lower(text.substr(0, sep));
  if (d.scheme_ != "http" && d.scheme_ != "https")
    return invalid("the scheme is not http or https");
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return invalid("it has a query or a fragment");
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return invalid("the project id is missing");
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);

  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return invalid("the public key is missing");
  const std::string_view key = authority.substr(0, std::min(authority.find(':'), at));
  if (key.empty()) return invalid("the public key is missing");
  if (!all(key, isAlnum))
    return invalid("the public key holds characters other than letters and digits");
  d.public_key_ = key;

  const std::string_view host_port = authority.substr(at + 1);
  size_t host_end = host_port.find(':');
  if (host_port.starts_with('[')) {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos || close == 1 ||
        !all(host_port.substr(1, close - 1), isIpv6Char)) {
      return invalid("the host is not a valid IPv6 address");
    }
    host_end = close + 1;
    if (host_end < host_port.size() && host_port[host_end] != ':') {
      return invalid("the host is not valid");
    }
  } else if (!all(host_port.substr(0, host_end), isHostChar)) {
    return invalid("the host is not valid");
  }
  d.host_ = host_port.substr(0, host_end);
  if (d.host_.empty()) return invalid("the host is missing");
  if (host_end < host_port.size()) {
    ASSIGN_OR_RETURN(d.port_, parsePort(host_port.substr(host_end + 1)));
  }

  const size_t last = path.rfind('/');
  d.project_id_ = path.substr(last + 1);
  d.path_prefix_ = path.substr(0, last);
  if (d.project_id_.empty()) return invalid("the project id is missing");
  if (!all(d.project_id_, isIdChar)) return invalid("the project id is not valid");
  if (!all(d.path_prefix_, isPathChar) || (d.path_prefix_ + "/").find("//") != std::string::npos) {
    return invalid("the path is not valid");
  }
  return d;
}

std::string Dsn::EnvelopeUrl() const {
  std::string port = port_ > 0 ? fmt::format(":{}", port_) : "";
  return fmt::format("{}://{}{}{}/api/{}/envelope/", scheme_, host_, port, path_prefix_,
                     project_id_);
}

std::string Dsn::String() const {
  std::string port = port_ > 0 ? fmt::format(":{}", port_) : "";
  return fmt::format("{}://{}@{}{}{}/{}", scheme_, public_key_, host_, port, path_prefix_,
                     project_id_);
}

}  // namespace vexo::errorreport::client
