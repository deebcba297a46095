#include "transfer/transfer_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/hex.h"

namespace vexo::transfer {

namespace {
constexpr char kRedacted[] = "[redacted]";
}

transferAccess::transferAccess(std::string accessID, std::string secret)
    : accessID_(std::move(accessID)), secret_(std::move(secret)) {}

transferAccess::~transferAccess() {
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
}

std::string transferAccess::String() const { return accessID_ + "_" + kRedacted; }

std::string transferAccess::CacheKey() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(secret_.data(), secret_.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    // Without a digest the credentials cannot be told apart safely; a key no
    // other credentials share keeps their connections separate.
    return accessID_ + "_" + kRedacted + fmt::format("{}", static_cast<const void*>(this));
  }
  std::string out = accessID_ + "_";
  AppendHex(out, std::span<const uint8_t>(digest, len));
  return out;
}

}  // namespace vexo::transfer
