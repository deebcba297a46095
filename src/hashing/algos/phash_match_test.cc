#include "hashing/algos/phash_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "hashing/algos/phash_hasher.h"

namespace vexo::hashing::algos {
namespace {

// A stored hash whose first luma coefficient is `first` (all others 0).
HashPtr Stored(std::string source_type, float first, int64_t w = 100, int64_t h = 80,
               size_t lists = 4) {
  ImagePHashData d;
  d.Hash.assign(lists, std::vector<float>(64, 0.0f));
  d.Hash[0][0] = first;
  d.ContentWidth = w;
  d.ContentHeight = h;
  auto out = std::make_shared<hashing::Hash>();
  out->SourceType = std::move(source_type);
  out->Data = EncodeImagePHashData(d);
  return out;
}

HashPtr Flat(float first, int64_t w = 100, int64_t h = 80) {
  return Stored(std::string(kFlatSourceType), first, w, h);
}

std::vector<Id> Sorted(std::vector<Id> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PhashMatch, DistanceAndSizeLimits) {
  const HashList file = {Flat(0)};
  HashCheck check;
  check.PotentialMatches = {
      {1, {Flat(0)}},                 // itself: distance 0
      {2, {Flat(5, 121, 80)}},        // 21 pixels wider
      {3, {Flat(5, 120, 100)}},       // 20 wider and 20 taller: passes
      {4, {Flat(5, 10, 10)}},         // smaller always passes
      {5, {Flat(1500)}},              // exactly the limit
      {6, {Flat(1500.001f)}},         // just over
  };
  ImagePHashConfig cfg;
  EXPECT_EQ(MatchCandidates(file, check, cfg), std::vector<Id>{1});  // only the closest

  check.PotentialMatches.erase(1);
  EXPECT_EQ(Sorted(MatchCandidates(file, check, cfg)), (std::vector<Id>{3, 4}));  // both at 5

  check.PotentialMatches.erase(3);
  check.PotentialMatches.erase(4);
  EXPECT_EQ(MatchCandidates(file, check, cfg), std::vector<Id>{5});

  cfg.NoCompareResolution = true;
  check.PotentialMatches[2] = {Flat(3, 5000, 5000)};
  EXPECT_EQ(MatchCandidates(file, check, cfg), std::vector<Id>{2});
}

TEST(PhashMatch, LargestResolutionChangeAllowsAnySize) {
  ImagePHashConfig cfg;
  cfg.MaxResolutionChange = std::numeric_limits<int64_t>::max();
  HashCheck check;
  check.PotentialMatches = {{1, {Flat(0)}}};
  EXPECT_EQ(MatchCandidates({Flat(0)}, check, cfg), std::vector<Id>{1});  // itself
  check.PotentialMatches = {{2, {Flat(0, 1 << 30, 1 << 30)}}};
  EXPECT_EQ(MatchCandidates({Flat(0)}, check, cfg), std::vector<Id>{2});
}

TEST(PhashMatch, UnreadableOrMisshapenCandidatesDoNotMatch) {
  auto garbage = std::make_shared<hashing::Hash>();
  garbage->SourceType = std::string(kFlatSourceType);
  garbage->Data = {0xde, 0xad, 0xbe, 0xef};
  HashCheck check;
  check.PotentialMatches = {
      {1, {garbage}},
      {2, {Stored(std::string(kFlatSourceType), 0, 100, 80, 3)}},  // fewer lists
      {3, {Stored("image.phash.layer.0", 0)}},                      // no flat hash
      {4, {Flat(40)}},
  };
  EXPECT_EQ(MatchCandidates({Flat(0)}, check, ImagePHashConfig{}), std::vector<Id>{4});
  // A file without a flat hash (a text file) matches nothing.
  EXPECT_TRUE(MatchCandidates({}, check, ImagePHashConfig{}).empty());
}

TEST(PhashMatch, LayersCountOnlyWhenAsked) {
  const HashList file = {Flat(0), Stored("image.phash.layer.0", 0), Stored("image.phash.layer.1", 0)};
  HashCheck check;
  check.PotentialMatches = {
      {1, {Flat(30), Stored("image.phash.layer.0", 0)}},                         // a layer fewer
      {2, {Flat(30), Stored("image.phash.layer.0", 0), Stored("image.phash.layer.2", 0)}},  // key missing
      {3, {Flat(30), Stored("image.phash.layer.0", 60), Stored("image.phash.layer.1", 0)}},  // mean 30
      {4, {Flat(31)}},                                                           // flat only
  };
  ImagePHashConfig cfg;  // IgnoreLayerHashes by default: flat distances decide
  EXPECT_EQ(Sorted(MatchCandidates(file, check, cfg)), (std::vector<Id>{1, 2, 3}));

  cfg.IgnoreLayerHashes = false;
  // Candidate 3: (30 + 60 + 0) / 3 = 30 beats candidate 4 compared by its flat hash (31).
  EXPECT_EQ(MatchCandidates(file, check, cfg), std::vector<Id>{3});
  check.PotentialMatches.erase(3);
  EXPECT_EQ(MatchCandidates(file, check, cfg), std::vector<Id>{4});

  // Every layer must itself be within the limit.
  check.PotentialMatches = {{5, {Flat(0), Stored("image.phash.layer.0", 0), Stored("image.phash.layer.1", 2000)}}};
  EXPECT_TRUE(MatchCandidates(file, check, cfg).empty());
}

TEST(PhashMatch, HasherRejectsForeignConfiguration) {
  ImagePHash hasher;
  auto r = hasher.CheckAll({Flat(0)}, HashCheck{}, std::string("nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("invalid config type for PHash: ", 0), 0u);
}

}  // namespace
}  // namespace vexo::hashing::algos
