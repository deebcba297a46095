// The perceptual hash of one picture: crop to content, resample to 64 x 64,
// blur, convert to Y/Cb/Cr/alpha, take the low-frequency block of the cosine
// transform, and discretise it. Each stage has its own header, included here.
//
// Hashes are stored and compared across versions and machines, so every step
// uses integer arithmetic or a fixed sequence of IEEE double operations
// (no libm transcendental at run time, no fused multiply-add), and no step
// depends on threads or timing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "hashing/algos/phash_blur.h"
#include "hashing/algos/phash_colour.h"
#include "hashing/algos/phash_config.h"
#include "hashing/algos/phash_crop.h"
#include "hashing/algos/phash_dct.h"
#include "hashing/algos/phash_debug_images.h"
#include "hashing/algos/phash_discretise.h"
#include "hashing/algos/phash_exp.h"
#include "hashing/algos/phash_record.h"
#include "hashing/algos/phash_resize.h"
#include "hashing/algos/phash_square.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing {

// The content rectangle of a picture: the smallest rectangle holding every
// pixel whose 16-bit premultiplied alpha exceeds minAlpha and of which at
// least one of red, green and blue is at most maxWhite; an empty rectangle
// when there is none.
using ContentFinder =
    std::function<imageio::Rect(const imageio::Image&, uint16_t minAlpha, uint16_t maxWhite)>;

struct PictureHash {
  ContinuousHash continuous{};
  // The hashed region: the cut content (origin 0, 0), the whole picture with
  // NoCropToContent, or 64 x 64 for a picture without content.
  imageio::Rect region;
  std::vector<uint8_t> data;  // the encoded ImagePHashData
  std::string value;          // 32 hex digits; empty unless asked for
};

// Hashes one picture (a flat picture or one layer) with source type
// `source_type`, which also names its debug images. With a
// DebugSaveImageFolder the stages "original", "cropped" (only when cropping to
// content), "resized" and "blurred" (only with a blur) are written there as
// "<source type>.<stage>.png". With NoCropToContent a picture without pixels
// is hashed as the blank picture but keeps its own (empty) region.
// Once ctx ends the remaining passes over the picture are skipped and the
// result is meaningless: the caller checks ctx and discards it.
PictureHash ComputePictureHash(const imageio::Image& picture, const ImagePHashConfig& cfg,
                               std::string_view source_type, bool with_value,
                               const ContentFinder& find_content,
                               const DebugImageLogger& log_debug_failure = {},
                               const Context& ctx = Context());

}  // namespace vexo::hashing
