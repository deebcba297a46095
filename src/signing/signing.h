// Signatures of the calls the daemon opens on transfer servers. Every stream
// carries the header "fnauth" = accessID ":" signature and the header "time";
// the signature is the HMAC-SHA256, keyed by the shared secret, of the full
// method name followed by the time text.
#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vexo::signing {

inline constexpr char kAuthHeader[] = "fnauth";
inline constexpr char kTimeHeader[] = "time";

// The standard Base64 text (with padding, 44 characters) of the HMAC-SHA256,
// keyed by the bytes of `secret`, of the parts concatenated without separator.
// Fails with "empty secret provided" or "empty message provided". The secret
// never appears in an error text.
Result<std::string> MessageSignature(std::string_view secret,
                                     std::span<const std::string_view> parts);
Result<std::string> MessageSignature(std::string_view secret,
                                     std::initializer_list<std::string_view> parts);

// The value of the "fnauth" header: access_id ":" the signature of method and
// time text. A call without credentials has an empty access_id (the value then
// begins with ":") and is keyed by the server's id text.
Result<std::string> AuthHeaderValue(std::string_view access_id, std::string_view secret,
                                    std::string_view method, std::string_view time_text);

// The "time" header's text: UTC, RFC 3339 with whole seconds
// (2026-01-05T09:30:00Z).
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace vexo::signing
