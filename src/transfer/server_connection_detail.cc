/*
 * Formats a server endpoint as a dial target and as one line of text for logs and cache keys.
 */
#include "transfer/server_connection_detail.h"

namespace vexo::transfer {

std::string ServerConnectionDetail::Addr() const {
  // The brackets keep an IPv6 literal's colons apart from the port: "::1" with port "443" gives
  // "[::1]:443".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

std::string ServerConnectionDetail::String() const {
  return fmt::format("{}_{}_{}_{}", isSSL ? "https" : "http", ip, port, id.String());
}

}  // namespace vexo::transfer
