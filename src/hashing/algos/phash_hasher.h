// ImagePHash, "image.phash": perceptual hashes of pictures, one for the whole
// picture and, for layered documents, one per layer.
#pragma once

#include "hashing/algos/phash_config.h"
#include "hashing/hasher.h"

namespace vexo::hashing::algos {

class ImagePHash final : public DefaultConfigHasher {
 public:
  Result<std::vector<Id>> CheckAll(const HashList& hashes, const HashCheck& check,
                                   const HasherConfig& cfg) const override;
  Result<HashOutcome> Hash(const imageio::ByteSource& file, const HasherConfig& cfg,
                           const SourceTypeSet& generated) const override;
  std::string String() const override { return "image.phash"; }
  HasherConfig DefaultConfig() const override { return ImagePHashConfig{}; }
};

}  // namespace vexo::hashing::algos
