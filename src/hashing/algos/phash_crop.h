// Which part of a picture is hashed: the background limits of the content
// finder and the cut taken from the content rectangle it finds.
#pragma once

#include <cstdint>

#include "hashing/algos/phash_config.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing::phash {

// The background limits of cropping, as 16-bit values.
struct CropLimits {
  uint16_t minAlpha = 0;
  uint16_t maxWhite = 0;
};
CropLimits CropLimitsFor(const ImagePHashConfig& cfg);

// The area hashed of a picture with bounds `bounds` whose content rectangle is
// `content`: the content less its outermost ring of pixels, inside the bounds;
// an empty rectangle when nothing is left.
imageio::Rect ContentCut(imageio::Rect content, imageio::Rect bounds);

}  // namespace vexo::hashing::phash
