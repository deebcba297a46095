#include "transfer/transfer_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = accessID_ + "_";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace vexo::transfer
