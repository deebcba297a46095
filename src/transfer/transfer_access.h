// The credentials of one transfer item. The secret keys the request
// signature and nothing else: it is never sent, and no text form of the
// credentials carries it, so it cannot reach a log line or an error text.
#pragma once

#include <fmt/format.h>

#include <string>

namespace vexo::transfer {

class transferAccess {
 public:
  transferAccess(std::string accessID, std::string secret);
  // The secret's bytes are wiped when the credentials are dropped.
  ~transferAccess();
  transferAccess(const transferAccess&) = delete;
  transferAccess& operator=(const transferAccess&) = delete;

  const std::string& accessID() const { return accessID_; }
  // Only for keying the request signature.
  const std::string& secret() const { return secret_; }

  // "<accessID>_<redacted>": safe to log.
  std::string String() const;
  // "<accessID>_<hex SHA-256 of the secret>": tells credentials apart (the
  // connection cache keys on it) without holding the secret itself.
  std::string CacheKey() const;

 private:
  std::string accessID_;
  std::string secret_;
};

}  // namespace vexo::transfer

template <>
struct fmt::formatter<vexo::transfer::transferAccess> : fmt::formatter<std::string> {
  auto format(const vexo::transfer::transferAccess& a, format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.String(), ctx);
  }
};
