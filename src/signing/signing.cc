/*
 * Computes the keyed signature and the header texts that accompany a call. AuthHeaderValue hands
 * the method name and time text to MessageSignature, which joins them, runs HMAC-SHA256 through
 * OpenSSL and returns the digest as Base64. The functions share no state, and a failure at a lower
 * step is passed up unchanged, so no partial header value is returned.
 */
#include "signing/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <ctime>

namespace vexo::signing {

namespace {

constexpr size_t kMacSize = 32;  // SHA-256

Result<std::array<unsigned char, kMacSize>> hmacSha256(std::string_view key,
                                                       std::string_view message) {
  std::array<unsigned char, kMacSize> mac{};
  unsigned int len = 0;
  // HMAC takes the key length as an int, so a longer key is refused before the cast could change
  // its value.
  if (key.size() > static_cast<size_t>(INT32_MAX) ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &len) == nullptr ||
      len != kMacSize) {
    // OpenSSL's own reason could echo input; a fixed text keeps the key out.
    return Error::New("could not compute message signature");
  }
  return mac;
}

std::string base64(const std::array<unsigned char, kMacSize>& bytes) {
  // 32 bytes give 4 * ((32 + 2) / 3) = 44 characters. EVP_EncodeBlock also writes a zero byte
  // after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::string> MessageSignature(std::string_view secret,
                                     std::span<const std::string_view> parts) {
  if (secret.empty()) return Error::New("empty secret provided");
  std::string message;
  for (std::string_view p : parts) message.append(p);
  // Tested on the joined text, so an empty list and a list of empty parts fail alike.
  if (message.empty()) return Error::New("empty message provided");
  ASSIGN_OR_RETURN(auto mac, hmacSha256(secret, message));
  return base64(mac);
}

Result<std::string> MessageSignature(std::string_view secret,
                                     std::initializer_list<std::string_view> parts) {
  return MessageSignature(secret, std::span<const std::string_view>(parts.begin(), parts.size()));
}

Result<std::string> AuthHeaderValue(std::string_view access_id, std::string_view secret,
                                    std::string_view method, std::string_view time_text) {
  ASSIGN_OR_RETURN(auto sig, MessageSignature(secret, {method, time_text}));
  std::string value(access_id);
  value += ':';
  value += sig;
  return value;
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // A four-digit year gives 20 characters, which leaves room in buf for the terminator.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace vexo::signing
