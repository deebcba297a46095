// The bounding rectangle of a picture's content: the pixels that are neither
// (nearly) transparent nor (nearly) white. The perceptual hasher crops to it so
// that the same picture with a white or transparent margin hashes alike.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing::crop {

// The smallest rectangle, in the image's own coordinates, holding every pixel
// whose 16-bit premultiplied alpha is above minAlpha and of which at least one
// of red, green and blue is at most maxWhite; (0, 0, 0, 0) when none is.
// Each edge is scanned on half the logical processors (at least one).
// Once ctx ends the scan stops within a line and the answer is meaningless
// (the empty rectangle): the caller, which knows ctx, discards it.
imageio::Rect FindContent(const imageio::Image& img, uint16_t minAlpha, uint16_t maxWhite,
                          const Context& ctx = Context());

// The same with an explicit worker count; the answer never depends on it.
imageio::Rect FindContent(const imageio::Image& img, uint16_t minAlpha, uint16_t maxWhite,
                          int workers, const Context& ctx = Context());

}  // namespace vexo::hashing::crop
