// FileMD5, "file.md5": exact identity by MD5 over the whole file.
#pragma once

#include "hashing/hasher.h"

namespace vexo::hashing::algos {

inline constexpr const char* kMD5SourceType = "file.md5";

class FileMD5 final : public DefaultConfigHasher {
 public:
  Result<std::vector<Id>> CheckAll(const HashList& hashes, const HashCheck& check,
                                   const HasherConfig& cfg) const override;
  Result<HashOutcome> Hash(const imageio::ByteSource& file, const HasherConfig& cfg,
                           const SourceTypeSet& generated) const override;
  std::string String() const override { return kMD5SourceType; }
  HasherConfig DefaultConfig() const override { return {}; }
};

// The MD5 digest of a whole source as 32 lower-case hex characters, streamed.
// Fails with the source's context error once that context has ended.
Result<std::string> MD5Hex(const imageio::ByteSource& file);

}  // namespace vexo::hashing::algos
