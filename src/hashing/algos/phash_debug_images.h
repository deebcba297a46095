// The intermediate pictures of a hash, written as PNG files for debugging.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hashing/algos/phash_square.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing {

// Reports a debug image that could not be written: message ("could not create
// directories", "could not create image file", "could not encode png"), the
// field naming the path ("Directory" or "Filename") with its value, and the
// cause. Hashing goes on regardless.
using DebugImageLogger = std::function<void(std::string_view msg, std::string_view field,
                                            std::string_view value, const Error& err)>;

namespace phash {

// Writes the stages of one hash as "<source type>.<stage>.png" in `folder`,
// creating it and its parents as needed, or does nothing when folder is
// empty. A failure goes to the logger and nothing else. Keeps references to
// all three arguments, which must outlive it.
class DebugImages {
 public:
  DebugImages(const std::string& folder, std::string_view source_type, const DebugImageLogger& log)
      : folder_(folder), source_type_(source_type), log_(log) {}

  bool enabled() const { return !folder_.empty(); }

  void Save(std::string_view stage, const imageio::Image& img) const;
  // A working picture; it is converted only when images are written.
  void SaveSquare(std::string_view stage, const Square& sq) const;
  // `area` of the picture as non-premultiplied 8-bit RGBA at the origin; cut
  // only when images are written.
  void SaveCut(std::string_view stage, const imageio::Image& picture, imageio::Rect area) const;

 private:
  void Log(std::string_view msg, std::string_view field, std::string_view value,
           const Error& err) const {
    if (log_) log_(msg, field, value, err);
  }

  const std::string& folder_;
  std::string_view source_type_;
  const DebugImageLogger& log_;
};

// A working picture as an image: 8-bit forms as they are, 16-bit ones as
// NRGBA16, kYCbCrA converted to NRGBA8.
imageio::Image SquareToImage(const Square& sq);

}  // namespace phash
}  // namespace vexo::hashing
