// Pictures and a reference content finder for the tests of the perceptual
// hash's stages.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "hashing/algos/phash_math.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing::phash_test {

using imageio::Image;
using imageio::NRGBA8;
using imageio::PixelFormat;
using imageio::Rect;
using imageio::RGBA64;

// The content rectangle by its definition, scanning every pixel.
inline Rect ReferenceFindContent(const Image& img, uint16_t minAlpha, uint16_t maxWhite) {
  Rect r;
  bool any = false;
  const Rect b = img.bounds();
  for (int y = b.y0; y < b.y1; ++y) {
    for (int x = b.x0; x < b.x1; ++x) {
      RGBA64 p = img.At16(x, y);
      if (p.a <= minAlpha || (p.r > maxWhite && p.g > maxWhite && p.b > maxWhite)) continue;
      if (!any) {
        r = Rect{x, y, x + 1, y + 1};
        any = true;
      } else {
        r = Rect{std::min(r.x0, x), std::min(r.y0, y), std::max(r.x1, x + 1),
                 std::max(r.y1, y + 1)};
      }
    }
  }
  return r;
}

// An 8-bit picture (NRGBA8 or premultiplied RGBA8) filled by `f`.
inline Image Make8(PixelFormat format, Rect bounds, const std::function<NRGBA8(int, int)>& f) {
  Image img(format, bounds);
  for (int y = bounds.y0; y < bounds.y1; ++y) {
    uint8_t* p = img.Row(y);
    for (int x = bounds.x0; x < bounds.x1; ++x, p += 4) {
      NRGBA8 c = f(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  return img;
}

inline Image Make16(Rect bounds, const std::function<std::array<uint16_t, 4>(int, int)>& f) {
  Image img(PixelFormat::kNRGBA16, bounds);
  for (int y = bounds.y0; y < bounds.y1; ++y) {
    uint8_t* p = img.Row(y);
    for (int x = bounds.x0; x < bounds.x1; ++x, p += 8) {
      auto c = f(x, y);
      std::memcpy(p, c.data(), 8);
    }
  }
  return img;
}

inline NRGBA8 Px(int r, int g, int b, int a) {
  return NRGBA8{uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(a)};
}

// A picture of varied colour and alpha, nowhere white or nearly transparent.
inline NRGBA8 Content(int x, int y) {
  return Px((x * 5 + y) % 200, (y * 3) % 190, (x * y) % 180, 60 + (x * 7 + y * 11) % 196);
}

// Content made opaque, with 8-bit samples and with the same colours in 16 bits.
inline NRGBA8 OpaqueContent(int x, int y) {
  NRGBA8 c = Content(x, y);
  c.a = 255;
  return c;
}

inline std::array<uint16_t, 4> OpaqueContent16(int x, int y) {
  const NRGBA8 c = Content(x, y);
  return {uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257), 65535};
}

// The flat hash of a picture with the reference content finder.
inline PictureHash Hash(const Image& img, const ImagePHashConfig& cfg = {}) {
  return ComputePictureHash(img, cfg, "image.phash.flat", true, ReferenceFindContent);
}

}  // namespace vexo::hashing::phash_test
