#include "hashing/algos/phash_crop.h"

#include <algorithm>
#include <cmath>

namespace vexo::hashing::phash {

using imageio::Rect;

namespace {

uint16_t TruncateToU16(double v) {
  if (!(v > 0)) return 0;  // negatives and NaN
  if (v >= 65535) return 65535;
  return static_cast<uint16_t>(v);
}

}  // namespace

CropLimits CropLimitsFor(const ImagePHashConfig& cfg) {
  CropLimits l;
  l.minAlpha = TruncateToU16(std::floor(65535 * std::min(cfg.AlphaCutoff, 1.0)));
  l.maxWhite = cfg.NoCropWhite
                   ? uint16_t{65535}
                   : TruncateToU16(std::floor(65535 * std::min(1 - cfg.WhiteCutoff, 1.0)));
  return l;
}

Rect ContentCut(Rect content, Rect bounds) {
  // Anti-aliased edges vary with scaling, so the outermost pixel ring of
  // the content is left out.
  const Rect shrunk{content.x0 + 1, content.y0 + 1, content.x1 - 1, content.y1 - 1};
  return shrunk.Empty() ? Rect{} : shrunk.Intersect(bounds);
}

}  // namespace vexo::hashing::phash
