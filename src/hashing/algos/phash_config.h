// Settings of the perceptual image hasher; the application may override any
// of them per request.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vexo::hashing {

// The numeric settings take the ranges given beside them; ValidatePHashConfig
// refuses any other value, NaN and infinities included, because outside them
// the hash no longer describes the picture (a blank, all-zero hash that
// "matches" every other such hash) or matching means nothing.
struct ImagePHashConfig {
  // Standard deviation, in pixels of the 64 x 64 picture, of the blur applied
  // before the transform. Finite and at most kMaxBlurSigma: a wider blur
  // flattens every picture alike. 0 or less turns the blur off, and so does
  // anything below kMinBlurSigma.
  double BlurSigma = 0.3;
  // Hash the whole picture rather than its content rectangle.
  bool NoCropToContent = false;
  // Fraction of full opacity at or below which a pixel is background.
  // 0 <= AlphaCutoff < 1: at 1 every pixel would be background.
  double AlphaCutoff = 0.05;
  // Keep white margins as content.
  bool NoCropWhite = false;
  // A pixel whose red, green and blue all exceed 1 - WhiteCutoff of full
  // scale is white. 0 <= WhiteCutoff < 1: at 1 every pixel but pure black
  // would be white.
  double WhiteCutoff = 0.05;
  bool NoGenerateLayerHashes = false;
  // Matching settings.
  bool IgnoreLayerHashes = true;
  // Pixels by which a candidate's content may exceed the file's in width and
  // in height; 0 or more (a negative value would keep a picture from
  // matching itself). The size test saturates, so the largest value allows
  // any size.
  int64_t MaxResolutionChange = 20;
  bool NoCompareResolution = false;
  // Largest distance that still matches; finite and 0 or more.
  double MaxDistance = 1500;
  // Receives the intermediate pictures of every hash when not empty.
  std::string DebugSaveImageFolder;
  bool HashHiddenLayers = false;
};

inline constexpr double kMaxBlurSigma = 64;
// Below a tenth of a pixel a neighbour weighs less than e^-50 of the centre,
// which cannot move an 8-bit value, while the weights of a vanishing sigma
// overflow; such a blur is skipped.
inline constexpr double kMinBlurSigma = 0.1;

// Whether the blur step runs for these settings.
inline bool BlurApplies(const ImagePHashConfig& c) { return c.BlurSigma >= kMinBlurSigma; }

// The first numeric setting outside its range, as an error naming the
// setting, its value and the range; no error when all are within.
Error ValidatePHashConfig(const ImagePHashConfig& c);

}  // namespace vexo::hashing
