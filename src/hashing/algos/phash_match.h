// Perceptual matching: which candidates show the same picture as a file.
#pragma once

#include <optional>
#include <string_view>

#include "hashing/algos/phash_config.h"
#include "hashing/algos/phash_record.h"
#include "hashing/hasher.h"

namespace vexo::hashing::algos {

inline constexpr std::string_view kFlatSourceType = "image.phash.flat";
inline constexpr std::string_view kLayerPrefix = "image.phash.layer";

// Reads the continuous form of a hash; logs "could not parse binary hash"
// and answers nothing when the blob cannot be read.
std::optional<ImagePHashData> bytesToContinuous(const hashing::Hash& h);

// The candidates closest to the file, all of them when several tie, among
// those within the configured distance and size limits.
std::vector<Id> MatchCandidates(const HashList& hashes, const HashCheck& check,
                                const ImagePHashConfig& cfg);

}  // namespace vexo::hashing::algos
