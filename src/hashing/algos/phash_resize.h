// Resampling of the picture (or its content) to the 64 x 64 working picture
// with a tent kernel in integer arithmetic, horizontal pass first.
#pragma once

#include <cstdint>
#include <vector>

#include "hashing/algos/phash_square.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing::phash {

// Resampling weights along one axis from `src_len` samples to 64, as
// specified per output sample: `taps` consecutive taps from start[j], weight
// of tap i at weights[j * taps + i] (kernel value x 256, or x 65536 for 16-bit
// samples, truncated). Taps may lie outside the source.
struct ResizeWeights {
  int taps = 0;
  std::vector<int> start;
  std::vector<int32_t> weights;
};
ResizeWeights ComputeResizeWeights(int src_len, bool sixteen_bit);

enum class ResampleInput {
  // The area of the picture read as non-premultiplied 8-bit RGBA (AtN8), then
  // premultiplied per sample: the cropped picture. Output kRGBA8.
  kCutNRGBA8,
  // The picture in its own layout: NRGBA8 as above; RGBA8 samples taken as
  // they are; NRGBA16 premultiplied in 16 bits and resampled with 16-bit
  // weights into kRGBA16.
  kOwnLayout,
};

// Resamples `area` (inside the picture's bounds, not empty) to 64 x 64,
// horizontal pass first. An area of exactly 64 x 64 is not resampled: its
// pixels are taken as they are (kNRGBA8 for a cut; the picture's own layout
// otherwise). Reads the picture in place, one row at a time, and keeps no
// intermediate picture: memory does not grow with the area's height.
Square Resize64(const imageio::Image& picture, imageio::Rect area, ResampleInput input);
// Resize64 without vector instructions, as it runs on processors it has no
// vector code for; the same samples on every input.
Square Resize64Scalar(const imageio::Image& picture, imageio::Rect area, ResampleInput input);
// Resize64 with SSE2 at most, as it runs on x86 processors without AVX2; the
// same samples on every input. Without SSE2 it is Resize64Scalar.
Square Resize64Sse2(const imageio::Image& picture, imageio::Rect area, ResampleInput input);

}  // namespace vexo::hashing::phash
