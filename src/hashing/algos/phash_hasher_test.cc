#include "hashing/algos/phash_hasher.h"

#include <gtest/gtest.h>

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
