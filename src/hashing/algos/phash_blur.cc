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
void BlurPass(const uint8_t* src, uint8_t* dst, const std::vector<double>& w, size_t step,
              size_t line) {
  const int radius = static_cast<int>(w.size()) - 1;
  // Each sample becomes a double once, not once for every tap over it: a
  // pixel's colour with a 1 after it, so that one multiply-add of lanes
  // advances the three weighted colour sums and the sum of weighted alphas
  // together (x 1 is exact), and its alpha apart.
  std::vector<Lanes> colour(kPixels);
  std::vector<double> alpha(kPixels);
  for (int l = 0; l < kSide; ++l) {
    for (int x = 0; x < kSide; ++x) {
      const uint8_t* s = src + l * line + x * step;
      colour[l * kSide + x] = Lanes{double(s[0]), double(s[1]), double(s[2]), 1.0};
      alpha[l * kSide + x] = s[3];
    }
  }
  // The sum of the weights under the window depends on the place only.
  std::array<double, kSide> wSum{};
  for (int x = 0; x < kSide; ++x) {
    for (int ix = std::max(0, x - radius); ix <= std::min(kSide - 1, x + radius); ++ix) {
      wSum[x] += w[static_cast<size_t>(std::abs(x - ix))];
    }
  }
  for (int l = 0; l < kSide; ++l) {
    const Lanes* c = colour.data() + l * kSide;
    const double* a = alpha.data() + l * kSide;
    for (int x = 0; x < kSide; ++x) {
      const int lo = std::max(0, x - radius);
      const int hi = std::min(kSide - 1, x + radius);
      Lanes sums = {0, 0, 0, 0};  // weighted r, g, b, and the weighted alphas
      for (int ix = lo; ix <= hi; ++ix) {
        const double wa = w[static_cast<size_t>(std::abs(x - ix))] * a[ix];
        sums += wa * c[ix];
      }
      uint8_t* d = dst + l * line + x * step;
      const double wa_sum = sums[3];
      if (wa_sum == 0) {
        d[0] = d[1] = d[2] = d[3] = 0;
        continue;
      }
      // The colours by the weighted alphas and the alphas by the weights,
      // four divisions in one lane step.
      const Lanes q = sums / Lanes{wa_sum, wa_sum, wa_sum, wSum[x]};
      for (int c = 0; c < 4; ++c) d[c] = RoundClamp8(q[c]);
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
