/*
 * Ranks stored candidates by their distance from a file's hashes and returns the ids of the
 * closest. MatchCandidates picks the reference's flat and layer hashes, compareCandidate weighs
 * one candidate against them, and comparePair parses and measures two single hashes. A pair that
 * cannot be compared or lies too far apart yields an empty optional, not an error, and drops its
 * candidate. The maps and pointers passed between the steps borrow from the caller's hash lists
 * and keep no state between calls.
 */
#include "hashing/algos/phash_match.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "log/log.h"

namespace vexo::hashing::algos {

namespace {

struct distanceMatch {
  Id match;
  double dist;
};

// a + b, held at the int64_t limits instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // limit was crossed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool IsLayer(const hashing::Hash& h) { return h.SourceType.starts_with(kLayerPrefix); }

// Takes the first flat hash and skips null entries. The pointer is borrowed and lives as long as
// the list holds the hash.
const hashing::Hash* FlatOf(const HashList& hashes) {
  for (const auto& h : hashes) {
    if (h && h->SourceType == kFlatSourceType) return h.get();
  }
  return nullptr;
}

// Layer hashes by source type; a later hash replaces an earlier one.
std::map<std::string, const hashing::Hash*> LayersOf(const HashList& hashes) {
  std::map<std::string, const hashing::Hash*> m;
  for (const auto& h : hashes) {
    if (h && IsLayer(*h)) m[h->SourceType] = h.get();
  }
  return m;
}

// The distance of candidate hash b from reference hash a, or nothing when
// the pair does not match.
std::optional<double> comparePair(const hashing::Hash& a, const hashing::Hash& b, Id key,
                                  const ImagePHashConfig& cfg) {
  auto ra = bytesToContinuous(a);
  if (!ra) return std::nullopt;
  auto rb = bytesToContinuous(b);
  if (!rb) return std::nullopt;
  // Only a candidate larger than the reference is turned away, on either side. With a reference
  // width of 100 and an allowed change of 20, 120 passes and 121 does not. The sum saturates so
  // that a huge allowance means no limit.
  if (!cfg.NoCompareResolution &&
      (rb->ContentWidth > SaturatingAdd(ra->ContentWidth, cfg.MaxResolutionChange) ||
       rb->ContentHeight > SaturatingAdd(ra->ContentHeight, cfg.MaxResolutionChange))) {
    log::WithFields({{"Key", key},
                     {"Reference Width", ra->ContentWidth},
                     {"Reference Height", ra->ContentHeight},
                     {"Candidate Width", rb->ContentWidth},
                     {"Candidate Height", rb->ContentHeight},
                     {"SourceType", b.SourceType},
                     {"MaxDistance", cfg.MaxDistance}})
        .Debug("candidate image is larger, not relinking");
    return std::nullopt;
  }
  // The loops below index b by the shape of a, so b needs at least as many lists and values.
  // Anything b has beyond that is ignored.
  if (rb->Hash.size() < ra->Hash.size()) return std::nullopt;
  for (size_t i = 0; i < ra->Hash.size(); ++i) {
    if (rb->Hash[i].size() < ra->Hash[i].size()) return std::nullopt;
  }
  double sum = 0;
  for (size_t i = 0; i < ra->Hash.size(); ++i) {
    for (size_t j = 0; j < ra->Hash[i].size(); ++j) {
      // Difference and square are taken in float and only the sum in double. Another precision
      // could shift distances slightly, and ties are later found by exact equality.
      float d = ra->Hash[i][j] - rb->Hash[i][j];
      float sq = d * d;
      sum += sq;
    }
  }
  double dist = std::sqrt(sum);
  log::WithFields({{"Key", key}, {"Distance", dist}, {"SourceType", b.SourceType},
                   {"MaxDistance", cfg.MaxDistance}})
      .Debug("calculated hash distance");
  // The limit itself still matches. A NaN distance fails this comparison and so never reaches the
  // sort.
  if (dist <= cfg.MaxDistance) return dist;
  return std::nullopt;
}

std::optional<double> compareCandidate(const hashing::Hash& reference,
                                       const std::map<std::string, const hashing::Hash*>& ref_layers,
                                       Id key, const HashList& candidate,
                                       const ImagePHashConfig& cfg) {
  const hashing::Hash* flat = FlatOf(candidate);
  if (!flat) {
    log::WithField("Key", key).Debug("potential match has no flat hash");
    return std::nullopt;
  }
  // The flat hashes must match by themselves first, whatever the layers say.
  auto flat_dist = comparePair(reference, *flat, key, cfg);
  if (!flat_dist) return std::nullopt;
  auto layers = LayersOf(candidate);
  if (!ref_layers.empty() && !layers.empty() && !cfg.IgnoreLayerHashes) {
    // Equal counts, together with finding every reference key below, mean that both sides have the
    // same set of layers.
    if (ref_layers.size() != layers.size()) {
      log::WithFields({{"Key", key},
                       {"Reference Layers", ref_layers.size()},
                       {"Candidate Layers", layers.size()}})
          .Debug("images have differing number of layers");
      return std::nullopt;
    }
    // The result is the mean over the flat hash and all layers: flat 30 and layers 60 and 0 give
    // (30 + 60 + 0) / 3 = 30, on the same scale as a flat distance alone.
    const double parts = static_cast<double>(ref_layers.size() + 1);
    double dist = *flat_dist / parts;
    for (const auto& [source_type, ref_layer] : ref_layers) {
      auto it = layers.find(source_type);
      if (it == layers.end()) {
        log::WithField("Key", key).WithField("SourceType", source_type)
            .Debug("potential match is missing a layer");
        return std::nullopt;
      }
      auto d = comparePair(*ref_layer, *it->second, key, cfg);
      // One layer beyond the limit rejects the candidate, even if the mean would be within it.
      if (!d) return std::nullopt;
      dist += *d / parts;
    }
    return dist;
  }
  log::WithFields({{"Key", key},
                   {"Reference Layers", ref_layers.size()},
                   {"Candidate Layers", layers.size()},
                   {"IgnoreLayerHashes", cfg.IgnoreLayerHashes}})
      .Debug("not comparing layer hashes");
  return flat_dist;
}

}  // namespace

// Callers see an unreadable blob simply as no match. comparePair parses the reference anew each
// time, so a damaged reference is logged again for every candidate compared with it.
std::optional<ImagePHashData> bytesToContinuous(const hashing::Hash& h) {
  std::vector<uint8_t> copy = h.GetData();
  auto parsed = ParseImagePHashData(copy);
  if (!parsed.ok()) {
    log::WithError(parsed.error())
        .WithField("SourceType", h.SourceType)
        .WithField("HashValue", h.Value)
        .Error("could not parse binary hash");
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::vector<Id> MatchCandidates(const HashList& hashes, const HashCheck& check,
                                const ImagePHashConfig& cfg) {
  const hashing::Hash* reference = FlatOf(hashes);
  if (!reference) return {};
  auto ref_layers = LayersOf(hashes);
  std::vector<distanceMatch> matched;
  for (const auto& [id, candidate] : check.PotentialMatches) {
    if (auto d = compareCandidate(*reference, ref_layers, id, candidate, cfg)) {
      matched.push_back({id, *d});
    }
  }
  if (matched.empty()) return {};
  // Stable, so that tied candidates keep the order in which PotentialMatches lists them.
  std::stable_sort(matched.begin(), matched.end(),
                   [](const distanceMatch& a, const distanceMatch& b) { return a.dist < b.dist; });
  std::vector<Id> ids;
  for (const auto& m : matched) {
    // Stops at the first larger distance: 5, 5 and 1500 return the first two ids.
    if (m.dist != matched.front().dist) break;
    ids.push_back(m.match);
  }
  return ids;
}

}  // namespace vexo::hashing::algos
