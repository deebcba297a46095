/*
 * Takes a table of settings, each row changing at most one field of a default config, through
 * ValidatePHashConfig and then through the whole hasher on a real picture, and expects both to
 * agree. The row's name also supplies the option that the hasher's error must mention. Separate
 * tests show that a vanishing blur gives the same hash as no blur, and that the matching call
 * refuses bad settings too.
 */
#include "hashing/algos/phash_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "hashing/algos/phash_hasher.h"
#include "hashing/imageio/source.h"

namespace vexo::hashing::algos {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// In a refused row, the text of name up to its first space must be the field's exact spelling,
// since OptionRanges cuts it out and searches the error for it. set is applied to a fresh default
// config, so rows cannot affect each other.
struct Case {
  const char* name;
  std::function<void(ImagePHashConfig&)> set;
  bool valid;
};

// Limits are tried from both sides: BlurSigma takes 64 and refuses 64.01, the cutoffs take 0 and
// refuse 1. A finite negative blur is accepted because it means no blur, yet minus infinity is
// refused for not being finite.
const Case kCases[] = {
    {"defaults", [](ImagePHashConfig&) {}, true},
    {"BlurSigma 0", [](ImagePHashConfig& c) { c.BlurSigma = 0; }, true},
    {"BlurSigma -1 (no blur)", [](ImagePHashConfig& c) { c.BlurSigma = -1; }, true},
    {"BlurSigma 1e-310", [](ImagePHashConfig& c) { c.BlurSigma = 1e-310; }, true},
    {"BlurSigma 64", [](ImagePHashConfig& c) { c.BlurSigma = 64; }, true},
    {"BlurSigma 64.01", [](ImagePHashConfig& c) { c.BlurSigma = 64.01; }, false},
    {"BlurSigma 1e308", [](ImagePHashConfig& c) { c.BlurSigma = 1e308; }, false},
    {"BlurSigma inf", [](ImagePHashConfig& c) { c.BlurSigma = kInf; }, false},
    {"BlurSigma -inf", [](ImagePHashConfig& c) { c.BlurSigma = -kInf; }, false},
    {"BlurSigma nan", [](ImagePHashConfig& c) { c.BlurSigma = kNaN; }, false},
    {"AlphaCutoff 0", [](ImagePHashConfig& c) { c.AlphaCutoff = 0; }, true},
    {"AlphaCutoff 0.999", [](ImagePHashConfig& c) { c.AlphaCutoff = 0.999; }, true},
    {"AlphaCutoff 1", [](ImagePHashConfig& c) { c.AlphaCutoff = 1; }, false},
    {"AlphaCutoff -0.1", [](ImagePHashConfig& c) { c.AlphaCutoff = -0.1; }, false},
    {"AlphaCutoff nan", [](ImagePHashConfig& c) { c.AlphaCutoff = kNaN; }, false},
    {"WhiteCutoff 0", [](ImagePHashConfig& c) { c.WhiteCutoff = 0; }, true},
    {"WhiteCutoff 1", [](ImagePHashConfig& c) { c.WhiteCutoff = 1; }, false},
    {"WhiteCutoff -inf", [](ImagePHashConfig& c) { c.WhiteCutoff = -kInf; }, false},
    {"WhiteCutoff nan", [](ImagePHashConfig& c) { c.WhiteCutoff = kNaN; }, false},
    {"MaxResolutionChange 0", [](ImagePHashConfig& c) { c.MaxResolutionChange = 0; }, true},
    {"MaxResolutionChange max", [](ImagePHashConfig& c) { c.MaxResolutionChange = kMaxI64; }, true},
    {"MaxResolutionChange -1", [](ImagePHashConfig& c) { c.MaxResolutionChange = -1; }, false},
    {"MaxDistance 0", [](ImagePHashConfig& c) { c.MaxDistance = 0; }, true},
    {"MaxDistance 1e300", [](ImagePHashConfig& c) { c.MaxDistance = 1e300; }, true},
    {"MaxDistance -1", [](ImagePHashConfig& c) { c.MaxDistance = -1; }, false},
    {"MaxDistance inf", [](ImagePHashConfig& c) { c.MaxDistance = kInf; }, false},
    {"MaxDistance nan", [](ImagePHashConfig& c) { c.MaxDistance = kNaN; }, false},
};

// A file that cannot be opened gives an empty vector rather than an error, which the emptiness
// check in OptionRanges catches.
std::vector<uint8_t> ReadFixture(const std::string& rel) {
  std::ifstream in(std::string(VEXO_SOURCE_DIR) + "/tests/data/" + rel, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Result<HashOutcome> HashWith(const std::vector<uint8_t>& bytes, const ImagePHashConfig& cfg) {
  imageio::MemorySource src(bytes);
  return ImagePHash().Hash(src, cfg, {});
}

// Every case through the validation and through the hasher: a value out of
// range fails the file with an error naming the option and gives no hashes;
// a value in range gives a real hash, never the blank all-zero one.
TEST(PHashConfig, OptionRanges) {
  const auto png = ReadFixture("images/png_interlaced.png");
  ASSERT_FALSE(png.empty());
  for (const Case& c : kCases) {
    ImagePHashConfig cfg;
    c.set(cfg);
    Error err = ValidatePHashConfig(cfg);
    // !err is true when the settings were accepted, so it compares directly with valid.
    EXPECT_EQ(!err, c.valid) << c.name << ": " << (err ? err.Message() : "accepted");
    auto out = HashWith(png, cfg);
    if (!c.valid) {
      ASSERT_FALSE(out.ok()) << c.name;
      // For "AlphaCutoff -0.1" the space is at index 11, so option becomes "AlphaCutoff".
      const std::string option = std::string(c.name).substr(0, std::string(c.name).find(' '));
      EXPECT_NE(out.error().Message().find("invalid perceptual hash option " + option), std::string::npos)
          << out.error().Message();
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    // Asserted rather than expected, because the next check reads hashes[0].
    ASSERT_EQ(out->hashes.size(), 1u) << c.name;
    EXPECT_NE(out->hashes[0]->Value, std::string(32, '0')) << c.name;
  }
}

TEST(PHashConfig, TinyBlurIsNoBlur) {
  const auto png = ReadFixture("images/png_interlaced.png");
  ImagePHashConfig none, tiny, wide;
  none.BlurSigma = 0;
  // Positive, but far below kMinBlurSigma; its square underflows to zero, so the blur has to be
  // skipped rather than computed.
  tiny.BlurSigma = 1e-310;
  // The control: if a real blur left this picture's hash unchanged, the equality of the other two
  // would prove nothing.
  wide.BlurSigma = 2;
  auto a = HashWith(png, none), b = HashWith(png, tiny), c = HashWith(png, wide);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->hashes[0]->Data, b->hashes[0]->Data);
  EXPECT_NE(a->hashes[0]->Data, c->hashes[0]->Data);
}

TEST(PHashConfig, CheckingRefusesOutOfRangeSettings) {
  ImagePHashConfig cfg;
  // Ordered comparisons with NaN are false, so a bare test for a negative distance would let it
  // through.
  cfg.MaxDistance = kNaN;
  auto r = ImagePHash().CheckAll({}, HashCheck{}, cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("MaxDistance"), std::string::npos);
}

}  // namespace
}  // namespace vexo::hashing::algos
