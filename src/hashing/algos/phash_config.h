// Settings of the perceptual image hasher; the application may override any
// of them per request.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::hashing {

struct ImagePHashConfig {
  // Standard deviation, in pixels of the 64 x 64 picture, of the blur applied
  // before the transform; 0 or less turns the blur off.
  double BlurSigma = 0.3;
  // Hash the whole picture rather than its content rectangle.
  bool NoCropToContent = false;
  // Fraction of full opacity at or below which a pixel is background.
  double AlphaCutoff = 0.05;
  // Keep white margins as content.
  bool NoCropWhite = false;
  // A pixel whose red, green and blue all exceed 1 - WhiteCutoff of full
  // scale is white.
  double WhiteCutoff = 0.05;
  bool NoGenerateLayerHashes = false;
  // Matching settings.
  bool IgnoreLayerHashes = true;
  int64_t MaxResolutionChange = 20;
  bool NoCompareResolution = false;
  double MaxDistance = 1500;
  // Receives the intermediate pictures of every hash when not empty.
  std::string DebugSaveImageFolder;
  bool HashHiddenLayers = false;
};

}  // namespace vexo::hashing
