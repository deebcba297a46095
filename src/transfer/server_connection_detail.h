// One transfer server endpoint: a plain value, copied freely.
#pragma once

#include <fmt/format.h>

#include <string>

#include "base/uuid.h"

namespace vexo::transfer {

struct ServerConnectionDetail {
  std::string ip;      // host name, IPv4 or IPv6 literal
  std::string port;    // as text
  Uuid id;             // the server's identity, supplied by the application
  bool isSSL = false;  // how the server's certificate is verified; the scheme word

  // The dial target: "[ip]:port" when ip holds a colon, else "ip:port".
  std::string Addr() const;
  // "<scheme>_<ip>_<port>_<id>" with scheme "https" when isSSL, else "http".
  // Used in logs and in connection cache keys.
  std::string String() const;
  // The empty detail (no address, nil id) means no server could be given.
  bool Empty() const { return ip.empty() && port.empty() && id.IsNil() && !isSSL; }

  friend bool operator==(const ServerConnectionDetail&, const ServerConnectionDetail&) = default;
};

}  // namespace vexo::transfer

template <>
struct fmt::formatter<vexo::transfer::ServerConnectionDetail> : fmt::formatter<std::string> {
  auto format(const vexo::transfer::ServerConnectionDetail& d, format_context& ctx) const {
    return fmt::formatter<std::string>::format(d.String(), ctx);
  }
};
