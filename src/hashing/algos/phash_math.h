// The arithmetic of the perceptual hash of one picture, step by step: crop to
// content, resample to 64 x 64, blur, convert to Y/Cb/Cr/alpha, take the
// low-frequency block of the cosine transform, and discretise it.
//
// Hashes are stored and compared across versions and machines, so every step
// uses integer arithmetic or a fixed sequence of IEEE double operations
// (no libm transcendental at run time, no fused multiply-add), and no step
// depends on threads or timing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hashing/algos/phash_config.h"
#include "hashing/algos/phash_record.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing {

// The content rectangle of a picture: the smallest rectangle holding every
// pixel whose 16-bit premultiplied alpha exceeds minAlpha and of which at
// least one of red, green and blue is at most maxWhite; an empty rectangle
// when there is none.
using ContentFinder =
    std::function<imageio::Rect(const imageio::Image&, uint16_t minAlpha, uint16_t maxWhite)>;

// Reports a debug image that could not be written: message ("could not create
// directories", "could not create image file", "could not encode png"), the
// field naming the path ("Directory" or "Filename") with its value, and the
// cause. Hashing goes on regardless.
using DebugImageLogger = std::function<void(std::string_view msg, std::string_view field,
                                            std::string_view value, const Error& err)>;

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

namespace phash {

inline constexpr int kSide = 64;
inline constexpr int kPixels = kSide * kSide;

// The background limits of cropping, as 16-bit values.
struct CropLimits {
  uint16_t minAlpha = 0;
  uint16_t maxWhite = 0;
};
CropLimits CropLimitsFor(const ImagePHashConfig& cfg);

// How the pixels of a 64 x 64 working picture are held.
enum class SquareForm : uint8_t {
  kNRGBA8,   // non-premultiplied 8-bit: a 64 x 64 cut, or blur output
  kRGBA8,    // premultiplied 8-bit: resampled from 8-bit samples
  kNRGBA16,  // non-premultiplied 16-bit: a 64 x 64 16-bit picture used as it is
  kRGBA16,   // premultiplied 16-bit: resampled from 16-bit samples
  kYCbCrA,   // Y, Cb, Cr and alpha: the blank picture
};

struct Square {
  SquareForm form = SquareForm::kNRGBA8;
  // Four channels per pixel, rows top to bottom, x fastest.
  std::vector<uint16_t> px = std::vector<uint16_t>(kPixels * 4);
};

// The picture hashed when no content is found: every channel 0.
Square BlankSquare();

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

// Separable Gaussian blur on non-premultiplied 8-bit pixels; the result is
// kNRGBA8. sigma must be > 0.
Square GaussianBlur(const Square& in, double sigma);

// Y, Cb, Cr and alpha of every pixel, row by row.
using Planes = std::array<std::array<uint8_t, kPixels>, 4>;
Planes ToYCbCrA(const Square& in);

// The top-left 8 x 8 block (entry 8 * v + u) of the unnormalised 2-D DCT-II of
// a 64 x 64 plane, rows first, each sum taken over n = 0..63 in order.
std::array<double, 64> Dct8x8(const std::array<uint8_t, kPixels>& plane);

// The threshold between the two halves of 64 values, as the partial
// selection leaves its work array.
double SelectionThreshold(const std::array<double, 64>& v);
// Bit 63 - i set when v[i] exceeds the threshold.
uint64_t Discretise(const std::array<double, 64>& v);

// exp(x) from basic IEEE operations only, so that it gives the same bits on
// every platform (the libm exp may differ in the last place).
double PortableExp(double x);

// A working picture as an image, for the debug output.
imageio::Image SquareToImage(const Square& sq);

}  // namespace phash
}  // namespace vexo::hashing
