// The address of a project at the error-report service, written
//   {scheme}://{public_key}[:{secret}]@{host}[:{port}]{path prefix}/{project_id}
// The secret is a legacy part that the service no longer needs: it is
// dropped while parsing, so that no text, header or diagnostic made from a
// Dsn can carry it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vexo::errorreport::client {

// The cause of every Parse error: "invalid DSN".
const Error& ErrInvalidDsn();

class Dsn {
 public:
  // Surrounding white space is ignored. A malformed DSN gives an error whose
  // text says what is wrong without repeating any of the DSN.
  static Result<Dsn> Parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // "http" or "https"
  const std::string& public_key() const { return public_key_; }
  // A name, an IPv4 address, or an IPv6 address in brackets.
  const std::string& host() const { return host_; }
  // 0 when the DSN names none (the scheme's default).
  int port() const { return port_; }
  // Empty, or "/" followed by path segments, without a trailing "/".
  const std::string& path_prefix() const { return path_prefix_; }
  const std::string& project_id() const { return project_id_; }

  // {scheme}://{host}[:{port}]{path prefix}/api/{project_id}/envelope/
  std::string EnvelopeUrl() const;
  // The DSN without its secret, as envelopes name it.
  std::string String() const;

  friend bool operator==(const Dsn&, const Dsn&) = default;

 private:
  std::string scheme_, public_key_, host_;
  int port_ = 0;
  std::string path_prefix_, project_id_;
};

}  // namespace vexo::errorreport::client
