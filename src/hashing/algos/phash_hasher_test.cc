#include "hashing/algos/phash_hasher.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fstream>
#include <thread>

#include "hashing/imageio/source.h"

namespace vexo::hashing::algos {
namespace {

std::string Fixture(const std::string& rel) {
  return std::string(VEXO_SOURCE_DIR) + "/tests/data/" + rel;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Result<HashOutcome> HashFile(const std::string& path, const ImagePHashConfig& cfg = {},
                             const SourceTypeSet& generated = {}) {
  auto bytes = ReadAll(path);
  imageio::MemorySource src(bytes);
  return ImagePHash().Hash(src, cfg, generated);
}

std::vector<std::string> Keys(const HashOutcome& o) {
  std::vector<std::string> keys;
  for (const auto& h : o.hashes) keys.push_back(h->SourceType);
  return keys;
}

TEST(ImagePHash, LayerWalkOfDocuments) {
  using V = std::vector<std::string>;
  const std::string flat = "image.phash.flat", layer = "image.phash.layer";
  ImagePHashConfig hidden;
  hidden.HashHiddenLayers = true;
  ImagePHashConfig no_layers;
  no_layers.NoGenerateLayerHashes = true;
  struct Case {
    std::string file;
    ImagePHashConfig cfg;
    V keys;
  };
  // gimp_tree: A, hidden B, folder F {C, D}, E (bottom first): the folder ends
  // the walk of its level, so E is never visited.
  // gen_lr16: Ramp, folder Outer {hidden folder Inner {Deep, 0x0 Empty}, Uni}, Top.
  const ImagePHashConfig defaults;
  const Case cases[] = {
      {"psd/gimp_tree.psd", defaults, V{flat, layer + ".0", layer + ".1.0", layer + ".1.1"}},
      {"psd/gimp_tree16.psd", defaults, V{flat, layer + ".0", layer + ".1.0", layer + ".1.1"}},
      {"psd/gimp_tree.psd", hidden, V{flat, layer + ".0", layer + ".1", layer + ".2.0", layer + ".2.1"}},
      {"psd/gen_lr16.psd", defaults, V{flat, layer + ".0", layer + ".1.0"}},
      {"psd/gen_lr16.psd", hidden, V{flat, layer + ".0", layer + ".1.0.0"}},
      {"psd/gimp_tree.psd", no_layers, V{flat}},
      {"psd/im_layers.psb", defaults, V{flat}},  // large documents: the flat hash only
      {"images/png_rgba8.png", defaults, V{flat}},
  };
  for (const auto& c : cases) {
    auto out = HashFile(Fixture(c.file), c.cfg);
    ASSERT_TRUE(out.ok()) << c.file << ": " << out.error().Message();
    EXPECT_TRUE(out->handled);
    EXPECT_EQ(Keys(*out), c.keys) << c.file;
    for (const auto& h : out->hashes) {
      EXPECT_EQ(h->Value.empty(), h->SourceType != flat) << c.file << " " << h->SourceType;
      EXPECT_FALSE(h->Data.empty());
    }
  }
}

std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Stored hashes come back years later as candidates: the same file must keep
// giving the same Value and Data bytes. A change here is a format break.
TEST(ImagePHash, GoldenHashesOfRealFiles) {
  struct Golden {
    std::string file;
    std::string source_type;
    std::string value;
    std::string data_sha256;
  };
  const Golden goldens[] = {
      {"golden/scene.png", "image.phash.flat", "ea16aa9615e65639d5d13ad52ad52ac4", "f27b95262cff14145a1c3224c6eccf12bbb1205b43919cbb9e9672d1b7830d3a"},
      {"golden/scene.jpg", "image.phash.flat", "ea16b1d615e2c639d5d13ad52ad52ac4", "2a0f8b1003a3d56277643190aaddb3c06af8879ee76e70167dae81b51243f7c9"},
      // On a larger white or transparent canvas: the very same bytes.
      {"golden/scene_on_white.png", "image.phash.flat", "ea16aa9615e65639d5d13ad52ad52ac4", "f27b95262cff14145a1c3224c6eccf12bbb1205b43919cbb9e9672d1b7830d3a"},
      {"golden/scene_alpha.png", "image.phash.flat", "d5eb516bc209e0c7d5e95569ea09a1c6", "2dd584c012d85a4cabbb97f6c418cab3307ff35869da80213b1b9dd1545f7f2a"},
      {"golden/scene_alpha_on_canvas.png", "image.phash.flat", "d5eb516bc209e0c7d5e95569ea09a1c6", "2dd584c012d85a4cabbb97f6c418cab3307ff35869da80213b1b9dd1545f7f2a"},
      // The merged picture of the document is scene_alpha itself.
      {"golden/scene_layers.psd", "image.phash.flat", "d5eb516bc209e0c7d5e95569ea09a1c6", "2dd584c012d85a4cabbb97f6c418cab3307ff35869da80213b1b9dd1545f7f2a"},
      {"golden/scene_layers.psd", "image.phash.layer.0", "", "f9c9830e55448813944e793d1b83575d9e17b3fdfe1a50fab1adef56326198c8"},
      {"golden/scene_layers.psd", "image.phash.layer.1", "", "552c36d93df27417b1eafb7a07280c6639fe59794428ce8b7084e691bf4964d0"},
      {"psd/gimp_ramp16.psd", "image.phash.flat", "c3fe03fc8b01fe02d5d13ad52ad52ac4", "6d38f3ac2ad1c3f5abca731718369d68ac813f13c0838a0e3dad0d5ffd1c2bae"},
      // Content at most two pixels thick: the blank picture.
      {"images/png_rgba8.png", "image.phash.flat", "00000000000000000000000000000000", "d35eac83075c95c9fe3dccb2b2d9bd7d824a97c56ab7a024b86d099c31050531"},
  };
  for (const auto& g : goldens) {
    auto out = HashFile(Fixture(g.file));
    ASSERT_TRUE(out.ok()) << g.file;
    const HashPtr* found = nullptr;
    for (const auto& h : out->hashes) {
      if (h->SourceType == g.source_type) found = &h;
    }
    ASSERT_NE(found, nullptr) << g.file << " " << g.source_type;
    EXPECT_EQ((*found)->Value, g.value) << g.file << " " << g.source_type;
    EXPECT_EQ(Sha256Hex((*found)->Data), g.data_sha256) << g.file << " " << g.source_type;
  }
}

TEST(ImagePHash, ReencodedAndReframedPicturesMatchTheirOriginal) {
  auto file = HashFile(Fixture("golden/scene.png"));
  ASSERT_TRUE(file.ok());
  HashCheck check;
  for (auto [id, path] : {std::pair<Id, const char*>{1, "golden/scene.jpg"},
                          {2, "golden/scene_on_white.png"},
                          {3, "psd/gimp_ramp16.psd"},
                          {4, "golden/scene_alpha.png"}}) {
    auto c = HashFile(Fixture(path));
    ASSERT_TRUE(c.ok());
    check.PotentialMatches[id] = c->hashes;
  }
  const ImagePHash hasher;
  auto closest = hasher.CheckAll(file->hashes, check, ImagePHashConfig{});
  ASSERT_TRUE(closest.ok());
  EXPECT_EQ(*closest, std::vector<Id>{2});  // distance 0 beats the re-encoded copy
  // The default limit is strict: a re-encoded copy, whose compression noise
  // also widens the content by a few pixels, needs a wider one.
  check.PotentialMatches.erase(2);
  auto strict = hasher.CheckAll(file->hashes, check, ImagePHashConfig{});
  ASSERT_TRUE(strict.ok());
  EXPECT_TRUE(strict->empty());
  ImagePHashConfig lenient;
  lenient.MaxDistance = 100000;
  auto next = hasher.CheckAll(file->hashes, check, lenient);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, std::vector<Id>{1});
}

TEST(ImagePHash, GeneratedSourceTypesAreSkipped) {
  auto out = HashFile(Fixture("psd/gimp_tree.psd"), {},
                      {"image.phash.flat", "image.phash.layer.1.0"});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->handled);
  // The skipped key still takes its index.
  EXPECT_EQ(Keys(*out), (std::vector<std::string>{"image.phash.layer.0", "image.phash.layer.1.1"}));
}

TEST(ImagePHash, NonPicturesAreNotHandled) {
  for (const char* f : {"images/png_truncated.png", "images/png_garbage.png", "psd/make_fixtures.sh"}) {
    auto out = HashFile(Fixture(f));
    ASSERT_TRUE(out.ok()) << f;
    EXPECT_FALSE(out->handled) << f;
    EXPECT_TRUE(out->hashes.empty());
  }
  std::vector<uint8_t> bytes = ReadAll(Fixture("images/png_rgba8.png"));
  imageio::MemorySource src(bytes);
  auto bad = ImagePHash().Hash(src, std::string("not a config"), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("invalid config type for PHash: ", 0), 0u);
}

TEST(ImagePHash, ConcurrentHashingGivesTheSameBytes) {
  const std::vector<std::string> files = {"images/png_rgba8.png", "images/jpeg_rgb.jpg",
                                          "psd/gimp_tree.psd", "images/tiff_rgba_be.tif"};
  std::vector<HashList> expected;
  for (const auto& f : files) {
    auto out = HashFile(Fixture(f));
    ASSERT_TRUE(out.ok());
    expected.push_back(out->hashes);
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        size_t i = (t + round) % files.size();
        auto out = HashFile(Fixture(files[i]));
        if (!out.ok() || out->hashes.size() != expected[i].size()) {
          mismatches++;
          continue;
        }
        for (size_t j = 0; j < expected[i].size(); ++j) {
          if (out->hashes[j]->Value != expected[i][j]->Value ||
              out->hashes[j]->Data != expected[i][j]->Data) {
            mismatches++;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vexo::hashing::algos
