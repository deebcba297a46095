#include "hashing/algos/phash_debug_images.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "hashing/algos/phash_colour.h"
#include "hashing/imageio/decode.h"

namespace vexo::hashing::phash {

using imageio::Image;
using imageio::NRGBA8;
using imageio::PixelFormat;
using imageio::Rect;

namespace {

// The picture cut to `area` as non-premultiplied 8-bit RGBA at the origin.
// The copy exists only for the debug image, while the call holds the
// picture's own reservation, so it is counted without waiting: a wait for a
// second reservation could deadlock.
Image CutImage(const Image& pic, Rect area) {
  const uint64_t bytes = 4 * static_cast<uint64_t>(area.Width()) * area.Height();
  Image out(PixelFormat::kNRGBA8, Rect{0, 0, area.Width(), area.Height()},
            bytes < imageio::kUncountedPictureBytes ? imageio::MemoryReservation()
                                                    : imageio::PictureMemory().Charge(bytes));
  for (int y = 0; y < area.Height(); ++y) {
    uint8_t* d = out.Row(y);
    for (int x = 0; x < area.Width(); ++x, d += 4) {
      NRGBA8 n = pic.AtN8(area.x0 + x, area.y0 + y);
      d[0] = n.r, d[1] = n.g, d[2] = n.b, d[3] = n.a;
    }
  }
  return out;
}

}  // namespace

void DebugImages::Save(std::string_view stage, const Image& img) const {
  if (!enabled()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    Log("could not create directories", "Directory", folder_, Error::New(ec.message()));
    return;
  }
  const std::string path =
      (std::filesystem::path(folder_) / fmt::format("{}.{}.png", source_type_, stage)).string();
  // Created here first so that a path that cannot be written is told apart
  // from a picture that cannot be encoded.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Log("could not create image file", "Filename", path, ErrnoError(errno));
    return;
  }
  ::close(fd);
  if (Error err = imageio::EncodePngFile(img, path)) {
    Log("could not encode png", "Filename", path, err);
  }
}

void DebugImages::SaveSquare(std::string_view stage, const Square& sq) const {
  if (enabled()) Save(stage, SquareToImage(sq));
}

void DebugImages::SaveCut(std::string_view stage, const Image& picture, Rect area) const {
  if (enabled()) Save(stage, CutImage(picture, area));
}

Image SquareToImage(const Square& sq) {
  const Rect r{0, 0, kSide, kSide};
  switch (sq.form) {
    case SquareForm::kNRGBA8:
    case SquareForm::kRGBA8: {
      Image img(sq.form == SquareForm::kRGBA8 ? PixelFormat::kRGBA8 : PixelFormat::kNRGBA8, r);
      std::copy(sq.px.begin(), sq.px.end(), img.data());
      return img;
    }
    case SquareForm::kNRGBA16:
    case SquareForm::kRGBA16: {
      Image img(PixelFormat::kNRGBA16, r);
      std::vector<uint16_t> px = sq.px;
      if (sq.form == SquareForm::kRGBA16) {
        for (size_t i = 0; i < px.size(); i += 4) {
          const uint32_t a = px[i + 3];
          for (size_t c = 0; c < 3; ++c) {
            px[i + c] = a == 0 ? 0 : static_cast<uint16_t>(px[i + c] * 0xffffu / a);
          }
        }
      }
      std::memcpy(img.data(), px.data(), px.size() * sizeof(uint16_t));
      return img;
    }
    case SquareForm::kYCbCrA:
      break;
  }
  Image img(PixelFormat::kNRGBA8, r);
  for (int i = 0; i < kPixels; ++i) {
    NRGBA8 n = YCbCrToNRGBA(sq.px[4 * i], sq.px[4 * i + 1], sq.px[4 * i + 2], sq.px[4 * i + 3]);
    uint8_t* d = img.data() + 4 * i;
    d[0] = n.r, d[1] = n.g, d[2] = n.b, d[3] = n.a;
  }
  return img;
}

}  // namespace vexo::hashing::phash
