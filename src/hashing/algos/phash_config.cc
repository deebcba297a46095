/*
 * Checks the options one by one and returns an error for the first that fails, or an empty Error
 * when all pass.
 */
#include "hashing/algos/phash_config.h"

#include <cmath>
#include <limits>

namespace vexo::hashing {

namespace {

Error outOfRange(const char* name, double value, const char* range) {
  return Errorf("invalid perceptual hash option {}: {} is not {}", name, value, range);
}

}  // namespace

Error ValidatePHashConfig(const ImagePHashConfig& c) {
  // NaN compares false with everything, so the finiteness test is what rejects it. The 64 in the
  // message is plain text and does not follow kMaxBlurSigma.
  if (!std::isfinite(c.BlurSigma) || c.BlurSigma > kMaxBlurSigma) {
    return outOfRange("BlurSigma", c.BlurSigma, "a finite number of at most 64");
  }
  // Written as a negated range so that NaN fails too.
  if (!(c.AlphaCutoff >= 0 && c.AlphaCutoff < 1)) {
    return outOfRange("AlphaCutoff", c.AlphaCutoff, "at least 0 and below 1");
  }
  if (!(c.WhiteCutoff >= 0 && c.WhiteCutoff < 1)) {
    return outOfRange("WhiteCutoff", c.WhiteCutoff, "at least 0 and below 1");
  }
  if (c.MaxResolutionChange < 0) {
    return Errorf("invalid perceptual hash option MaxResolutionChange: {} is not 0 or more",
                  c.MaxResolutionChange);
  }
  if (!std::isfinite(c.MaxDistance) || c.MaxDistance < 0) {
    return outOfRange("MaxDistance", c.MaxDistance, "a finite number of 0 or more");
  }
  return {};
}

}  // namespace vexo::hashing
