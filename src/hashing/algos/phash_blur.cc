#include "hashing/algos/phash_blur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "hashing/algos/phash_colour.h"
#include "hashing/algos/phash_exp.h"
#include "hashing/imageio/decode.h"

namespace vexo::hashing::phash {

using imageio::NRGBA8;
using imageio::RGBA64;

namespace {

// ceil(2^32 / a) for every 8-bit alpha but 0. For n < 2^16 it gives
// floor(n / a) = n x inverse >> 32 exactly: the excess of inverse over
// 2^32 / a, below 1, adds less than n / 2^32 < 1 / a, which cannot carry
// n / a past the next integer. The resampled working picture is divided by
// its alpha at every pixel, and this is far cheaper than dividing.
inline constexpr auto kInverseAlpha = [] {
  std::array<uint64_t, 256> t{};
  for (uint64_t a = 1; a < 256; ++a) t[a] = ((uint64_t{1} << 32) + a - 1) / a;
  return t;
}();

// Checked for every pair at compile time, as the argument above says.
static_assert([] {
  for (uint64_t a = 1; a < 256; ++a) {
    for (uint64_t c = 0; c < 256; ++c) {
      if ((c * 255 * kInverseAlpha[a] >> 32) != c * 255 / a) return false;
    }
  }
  return true;
}());

// c x 255 / a, truncated to 8 bits as the integer division would be.
uint8_t Unpremultiply8(uint32_t c, uint32_t a) {
  return static_cast<uint8_t>(uint64_t{c} * 255u * kInverseAlpha[a] >> 32);
}

// The blur's view of a working picture: non-premultiplied 8-bit.
NRGBA8 BlurInput(SquareForm form, const uint16_t* p) {
  switch (form) {
    case SquareForm::kNRGBA8:
      return NRGBA8{static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]),
                    static_cast<uint8_t>(p[2]), static_cast<uint8_t>(p[3])};
    case SquareForm::kRGBA8: {
      const uint32_t a = p[3];
      if (a == 0) return NRGBA8{};
      // Samples of this form are 8-bit, so a is below 256 and c x 255 below
      // 2^16.
      return NRGBA8{Unpremultiply8(p[0], a), Unpremultiply8(p[1], a), Unpremultiply8(p[2], a),
                    static_cast<uint8_t>(a)};
    }
    case SquareForm::kNRGBA16:
      return NRGBA8{static_cast<uint8_t>(p[0] >> 8), static_cast<uint8_t>(p[1] >> 8),
                    static_cast<uint8_t>(p[2] >> 8), static_cast<uint8_t>(p[3] >> 8)};
    case SquareForm::kRGBA16:
      return imageio::UnpremultiplyTo8(RGBA64{p[0], p[1], p[2], p[3]});
    case SquareForm::kYCbCrA:
      return YCbCrToNRGBA(p[0], p[1], p[2], p[3]);
  }
  return NRGBA8{};
}

uint8_t RoundClamp8(double v) {
  const double t = v + 0.5;
  if (!(t >= 1)) return 0;  // also NaN
  if (t >= 255) return 255;
  return static_cast<uint8_t>(t);
}

// Four doubles side by side; each lane does what scalar code would, in the
// same order, so the results are the same to the bit.
using Lanes = double __attribute__((vector_size(32)));

// One pass of the blur over 8-bit non-premultiplied pixels; `step` is the
// distance between neighbours along the pass (4 across, 256 down) and `line`
// the distance between lines.
//
// Each output is the scalar recipe: over the window, in order, wa = weight x
// alpha, the colour sums += wa x colour and the alpha sum += wa; then the
// colours divided by the alpha sum and the alpha sum by the sum of the
// weights. The lanes hold four neighbouring lines at the same place along
// the pass: their windows and weights are the same, so one lane step
// advances four outputs.
void BlurPass(const uint8_t* src, uint8_t* dst, const std::vector<double>& w, size_t step,
              size_t line) {
  constexpr int kGroups = kSide / 4;
  const int radius = static_cast<int>(w.size()) - 1;
  // Each sample becomes a double once, not once for every tap over it, kept
  // place by place with four lines side by side.
  struct Samples {
    Lanes r, g, b, a;
  };
  std::vector<Samples> at(kPixels / 4);
  for (int x = 0; x < kSide; ++x) {
    for (int group = 0; group < kGroups; ++group) {
      Samples& v = at[x * kGroups + group];
      for (int lane = 0; lane < 4; ++lane) {
        const uint8_t* s = src + (group * 4 + lane) * line + x * step;
        v.r[lane] = s[0], v.g[lane] = s[1], v.b[lane] = s[2], v.a[lane] = s[3];
      }
    }
  }
  for (int x = 0; x < kSide; ++x) {
    const int lo = std::max(0, x - radius);
    const int hi = std::min(kSide - 1, x + radius);
    // The sum of the weights under the window depends on the place only.
    double wSum = 0;
    for (int ix = lo; ix <= hi; ++ix) wSum += w[static_cast<size_t>(std::abs(x - ix))];
    for (int group = 0; group < kGroups; ++group) {
      Lanes r{}, g{}, b{}, aSum{};
      for (int ix = lo; ix <= hi; ++ix) {
        const Samples& v = at[ix * kGroups + group];
        const Lanes wa = w[static_cast<size_t>(std::abs(x - ix))] * v.a;
        r += wa * v.r;
        g += wa * v.g;
        b += wa * v.b;
        aSum += wa;
      }
      const Lanes qr = r / aSum, qg = g / aSum, qb = b / aSum, qa = aSum / wSum;
      for (int lane = 0; lane < 4; ++lane) {
        uint8_t* d = dst + (group * 4 + lane) * line + x * step;
        if (aSum[lane] == 0) {
          d[0] = d[1] = d[2] = d[3] = 0;
          continue;
        }
        d[0] = RoundClamp8(qr[lane]);
        d[1] = RoundClamp8(qg[lane]);
        d[2] = RoundClamp8(qb[lane]);
        d[3] = RoundClamp8(qa[lane]);
      }
    }
  }
}

}  // namespace

Square GaussianBlur(const Square& in, double sigma) {
  // Offsets beyond the picture's width never meet a pixel, so the kernel is
  // cut there whatever sigma asks for.
  const double three_sigma = 3 * sigma;
  const int radius =
      three_sigma >= kSide - 1 ? kSide - 1 : static_cast<int>(std::ceil(three_sigma));
  std::vector<double> w(static_cast<size_t>(radius) + 1);
  for (int d = 0; d <= radius; ++d) {
    const double x = d;
    w[static_cast<size_t>(d)] =
        PortableExp(-(x * x) / (2 * sigma * sigma)) / (sigma * std::sqrt(2 * std::numbers::pi));
  }

  std::vector<uint8_t> src(kPixels * 4);
  for (int i = 0; i < kPixels; ++i) {
    NRGBA8 n = BlurInput(in.form, &in.px[4 * i]);
    src[4 * i] = n.r, src[4 * i + 1] = n.g, src[4 * i + 2] = n.b, src[4 * i + 3] = n.a;
  }
  std::vector<uint8_t> across(kPixels * 4);
  BlurPass(src.data(), across.data(), w, 4, kSide * 4);
  BlurPass(across.data(), src.data(), w, kSide * 4, 4);

  Square out;
  out.form = SquareForm::kNRGBA8;
  std::copy(src.begin(), src.end(), out.px.begin());
  return out;
}

}  // namespace vexo::hashing::phash
