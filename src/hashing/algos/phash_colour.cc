/*
 * Converts a working picture to Y, Cb, Cr and alpha planes, and single pixels back to RGB, in
 * integers scaled by 65536. ToYCbCrA sends opaque 8-bit pictures through a branch-free loop,
 * copies kYCbCrA samples, and takes the rest through 16-bit premultiplied values. Both conversion
 * routes end in PutYCbCrA, so they share one set of weights.
 */
#include "hashing/algos/phash_colour.h"

#include <algorithm>

#include "hashing/algos/phash_vectors.h"
#include "hashing/imageio/decode.h"

namespace vexo::hashing::phash {

using imageio::NRGBA8;
using imageio::RGBA64;

namespace {

// Drops the 16 fraction bits and clamps to 0..255. The upper clamp is needed: pure blue gives Cb
// 32768 x 255 + 8421376 = 16777216, which shifts to 256 and is stored as 255.
uint8_t ClampShift16(int32_t v) {
  if (v < 0) return 0;
  return static_cast<uint8_t>(std::min(v >> 16, 255));
}

// A pixel of a working picture in 16-bit premultiplied form.
RGBA64 Premultiplied16(SquareForm form, const uint16_t* p) {
  switch (form) {
    case SquareForm::kNRGBA8:
      return imageio::PremultiplyN8(NRGBA8{static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]),
                                           static_cast<uint8_t>(p[2]), static_cast<uint8_t>(p[3])});
    case SquareForm::kRGBA8:
      // Multiplying by 0x101 repeats the byte in both halves, so 255 becomes 65535 and full scale
      // stays full scale.
      return RGBA64{p[0] * 0x101u, p[1] * 0x101u, p[2] * 0x101u, p[3] * 0x101u};
    case SquareForm::kNRGBA16:
      return imageio::PremultiplyN16(p[0], p[1], p[2], p[3]);
    case SquareForm::kRGBA16:
      return RGBA64{p[0], p[1], p[2], p[3]};
    case SquareForm::kYCbCrA:
      return imageio::PremultiplyN8(YCbCrToNRGBA(p[0], p[1], p[2], p[3]));
  }
  return RGBA64{};
}

}  // namespace

NRGBA8 YCbCrToNRGBA(uint16_t y, uint16_t cb, uint16_t cr, uint16_t a) {
  // For an 8-bit y the extra 0x101 x y stays below 65536, so with neutral chroma (128) the shift
  // gives back y exactly.
  const int32_t yy = static_cast<int32_t>(y) * 0x10101;
  const int32_t b1 = static_cast<int32_t>(cb) - 128;
  const int32_t r1 = static_cast<int32_t>(cr) - 128;
  return NRGBA8{ClampShift16(yy + 91881 * r1), ClampShift16(yy - 22554 * b1 - 46802 * r1),
                ClampShift16(yy + 116130 * b1), static_cast<uint8_t>(a)};
}

namespace {

// The JFIF conversion of one non-premultiplied 8-bit pixel into the planes.
[[gnu::always_inline]] inline void PutYCbCrA(int32_t r, int32_t g, int32_t b, uint8_t a, Planes& p,
                                             size_t i) {
  // The weights add up to 65536, so a grey keeps its value, and 32768 rounds to nearest; the sum
  // cannot pass 255. In the chroma rows the weights add up to 0 and 8421376 is 128.5 x 65536, so
  // greys give 128.
  p[0][i] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
  p[1][i] = ClampShift16(-11056 * r - 21712 * g + 32768 * b + 8421376);
  p[2][i] = ClampShift16(32768 * r - 27440 * g - 5328 * b + 8421376);
  p[3][i] = a;
}

// Whether every pixel is an opaque 8-bit one: brought to 16 bits
// premultiplied and back, each such sample is what it was, so the picture
// converts as it stands, in a loop with no branch that vectorises.
bool Opaque8(const Square& in) {
  if (in.form != SquareForm::kNRGBA8 && in.form != SquareForm::kRGBA8) return false;
  uint32_t all = 0xffff;
  for (size_t i = 0; i < kPixels; ++i) all &= in.px[4 * i + 3] == 255 ? 0xffffu : 0u;
  return all != 0;
}

[[gnu::always_inline]] inline void OpaqueToYCbCrA(const Square& in, Planes& p) {
  const uint16_t* px = in.px.data();
  for (size_t i = 0; i < kPixels; ++i, px += 4) PutYCbCrA(px[0], px[1], px[2], 255, p, i);
}

void OpaqueToYCbCrAPlain(const Square& in, Planes& p) { OpaqueToYCbCrA(in, p); }

#if defined(__x86_64__)
// The shared body must be inlined here to be compiled for AVX2; call this only after HasAvx2() has
// said yes.
__attribute__((target("avx2"))) void OpaqueToYCbCrAAvx2(const Square& in, Planes& p) {
  OpaqueToYCbCrA(in, p);
}
#endif

}  // namespace

Planes ToYCbCrA(const Square& in) {
  Planes p;
  if (Opaque8(in)) {
#if defined(__x86_64__)
    if (HasAvx2()) {
      OpaqueToYCbCrAAvx2(in, p);
      return p;
    }
#endif
    OpaqueToYCbCrAPlain(in, p);
    return p;
  }
  for (size_t i = 0; i < kPixels; ++i) {
    const uint16_t* px = &in.px[4 * i];
    if (in.form == SquareForm::kYCbCrA) {
      for (size_t c = 0; c < 4; ++c) p[c][i] = static_cast<uint8_t>(px[c]);
      continue;
    }
    const NRGBA8 n = imageio::UnpremultiplyTo8(Premultiplied16(in.form, px));
    PutYCbCrA(n.r, n.g, n.b, n.a, p, i);
  }
  return p;
}

}  // namespace vexo::hashing::phash
