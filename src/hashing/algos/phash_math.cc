/*
 * Passes one 64 x 64 square through the stages in a fixed order, each replacing what the next one
 * reads, then derives the coefficients, the blob and the optional text from its planes. The region
 * is settled before resampling because its size goes into the blob. Both early returns leave data
 * and value empty.
 */
#include "hashing/algos/phash_math.h"

#include <fmt/format.h>

namespace vexo::hashing {

using imageio::Rect;

PictureHash ComputePictureHash(const imageio::Image& picture, const ImagePHashConfig& cfg,
                               std::string_view source_type, bool with_value,
                               const ContentFinder& find_content,
                               const DebugImageLogger& log_debug_failure, const Context& ctx) {
  using namespace phash;
  const DebugImages debug(cfg.DebugSaveImageFolder, source_type, log_debug_failure);
  debug.Save("original", picture);

  // The region and the working picture at 64 x 64.
  PictureHash out;
  Square sq;
  if (cfg.NoCropToContent) {
    out.region = picture.bounds();
    sq = picture.Empty() ? BlankSquare()
                         : Resize64(picture, picture.bounds(), ResampleInput::kOwnLayout);
  } else {
    const CropLimits limits = CropLimitsFor(cfg);
    const Rect content = find_content(picture, limits.minAlpha, limits.maxWhite);
    // The rectangle is not used once ctx has ended, since the search may have stopped midway.
    if (ctx.Done()) return out;
    const Rect cut = ContentCut(content, picture.bounds());
    if (cut.Empty()) {
      sq = BlankSquare();
      out.region = Rect{0, 0, kSide, kSide};
      debug.SaveSquare("cropped", sq);
    } else {
      // Moving the origin to 0, 0 makes the region the same wherever the content lay in the
      // picture.
      out.region = Rect{0, 0, cut.Width(), cut.Height()};
      debug.SaveCut("cropped", picture, cut);
      sq = Resize64(picture, cut, ResampleInput::kCutNRGBA8);
    }
  }
  if (ctx.Done()) return out;
  debug.SaveSquare("resized", sq);

  if (BlurApplies(cfg)) {
    sq = GaussianBlur(sq, cfg.BlurSigma);
    debug.SaveSquare("blurred", sq);
  }

  // The continuous hash: the low frequencies of each plane.
  const Planes planes = ToYCbCrA(sq);
  for (size_t i = 0; i < planes.size(); ++i) out.continuous[i] = Dct8x8(planes[i]);
  out.data = ContinuousToBytes(out.region, out.continuous);
  if (with_value) {
    // The first 16 digits come from Y and the last 16 from alpha; chroma has no part in the value.
    out.value =
        fmt::format("{:016x}{:016x}", Discretise(out.continuous[0]), Discretise(out.continuous[3]));
  }
  return out;
}

}  // namespace vexo::hashing
