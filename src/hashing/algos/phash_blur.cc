#include "hashing/algos/phash_blur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <vector>

#include "hashing/algos/phash_colour.h"
#include "hashing/algos/phash_exp.h"
#include "hashing/algos/phash_vectors.h"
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

// The blur's pixels as four planes of doubles (r, g, b, a), rows top to
// bottom, x fastest. Every value is an 8-bit sample (each pass rounds its
// outputs to 8 bits), exact in a double, so holding them converted changes
// nothing; and a run of neighbours along x is one load.
struct DoublePlanes {
  // Planes of kPixels doubles are 32 KiB, a multiple of the 4 KiB the
  // processor tells loads from earlier stores by: without the pad, every
  // load from one plane would seem to wait on the store to the same place
  // of another.
  static constexpr size_t kStride = kPixels + 16;
  std::array<double, 4 * kStride + 64> room;
  double* c[4] = {&room[0], &room[kStride], &room[2 * kStride], &room[3 * kStride]};
  DoublePlanes() = default;
  DoublePlanes(const DoublePlanes&) = delete;
  DoublePlanes& operator=(const DoublePlanes&) = delete;
};

// The weight of each place of a window and their sum, for outputs at
// `place` along a pass of kSide places: the window is cut at the edges.
struct Window {
  int lo = 0, hi = 0;
  double wSum = 0;
};

Window WindowAt(int place, const std::vector<double>& w) {
  const int radius = static_cast<int>(w.size()) - 1;
  Window win{std::max(0, place - radius), std::min(kSide - 1, place + radius), 0};
  for (int i = win.lo; i <= win.hi; ++i) win.wSum += w[static_cast<size_t>(std::abs(place - i))];
  return win;
}

uint8_t RoundClamp8(double v) {
  const double t = v + 0.5;
  if (!(t >= 1)) return 0;  // also NaN
  if (t >= 255) return 255;
  return static_cast<uint8_t>(t);
}

// One output pixel by the recipe below, reading its window's samples at
// `first`, `first + step`, ...; `weightAt(i)` is the weight of the i-th.
template <typename WeightAt>
void BlurPixel(const DoublePlanes& in, size_t first, size_t step, int n, WeightAt weightAt,
               double wSum, DoublePlanes& out, size_t at) {
  double r = 0, g = 0, b = 0, aSum = 0;
  for (int i = 0; i < n; ++i) {
    const size_t s = first + static_cast<size_t>(i) * step;
    const double wa = weightAt(i) * in.c[3][s];
    r += wa * in.c[0][s];
    g += wa * in.c[1][s];
    b += wa * in.c[2][s];
    aSum += wa;
  }
  if (aSum == 0) {
    for (double* plane : out.c) plane[at] = 0;
    return;
  }
  // Samples of 8 bits as doubles, as the next pass reads them.
  out.c[0][at] = RoundClamp8(r / aSum);
  out.c[1][at] = RoundClamp8(g / aSum);
  out.c[2][at] = RoundClamp8(b / aSum);
  out.c[3][at] = RoundClamp8(aSum / wSum);
}

// Four neighbouring outputs along x side by side; each lane does what
// BlurPixel does, in the same order, so the results are the same to the bit.
constexpr int kLanes = kDoubles4;
using Lanes = Doubles4;
using LaneInts = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));

// RoundClamp8 in every lane, the 8-bit result held as a double: the
// comparisons fail for NaN as there, and the truncation goes through 32-bit
// integers, which every vector unit converts to and from.
[[gnu::always_inline]] inline void RoundClamp8Lanes(Lanes& v) {
  Lanes t = v + 0.5;
  t = t >= 1 ? t : 0;
  t = t >= 255 ? 255 : t;
  v = __builtin_convertvector(__builtin_convertvector(t, LaneInts), Lanes);
}

// Outputs [at, at + kLanes) of a pass by BlurPixel's recipe, reading the
// window's samples at `first`, `first + step`, ... for the first output and
// one place further along x for each next one.
template <typename WeightAt>
[[gnu::always_inline]] inline void BlurLanes(const DoublePlanes& in, size_t first, size_t step,
                                             int n, WeightAt weightAt, double wSum,
                                             DoublePlanes& out, size_t at) {
  Lanes r{}, g{}, b{}, aSum{};
  for (int i = 0; i < n; ++i) {
    const size_t s = first + static_cast<size_t>(i) * step;
    Lanes sr, sg, sb, sa;
    LoadDoubles4(sr, &in.c[0][s]);
    LoadDoubles4(sg, &in.c[1][s]);
    LoadDoubles4(sb, &in.c[2][s]);
    LoadDoubles4(sa, &in.c[3][s]);
    const Lanes wa = weightAt(i) * sa;
    r += wa * sr;
    g += wa * sg;
    b += wa * sb;
    aSum += wa;
  }
  // Where aSum is 0 every wa was 0, so the colours are 0 / 0, NaN, which
  // rounds to 0, and the alpha 0 / wSum is 0: BlurPixel's zero pixel.
  Lanes q[4] = {r / aSum, g / aSum, b / aSum, aSum / wSum};
  for (size_t c = 0; c < 4; ++c) {
    RoundClamp8Lanes(q[c]);
    StoreDoubles4(&out.c[c][at], q[c]);
  }
}

// The pass across: each output weighs its row's samples to the left and
// right. Runs of kLanes outputs whose windows are all whole share one
// window shape and go together; the others, near the edges, one at a time.
[[gnu::always_inline]] inline void BlurAcrossT(const DoublePlanes& in, const std::vector<double>& w,
                                               DoublePlanes& out) {
  const int radius = static_cast<int>(w.size()) - 1;
  const int n = 2 * radius + 1;
  auto whole = [&](int i) { return w[static_cast<size_t>(std::abs(i - radius))]; };
  std::array<Window, kSide> win;
  for (int x = 0; x < kSide; ++x) win[static_cast<size_t>(x)] = WindowAt(x, w);
  for (int y = 0; y < kSide; ++y) {
    const size_t row = static_cast<size_t>(y) * kSide;
    for (int x0 = 0; x0 < kSide; x0 += kLanes) {
      if (x0 - radius >= 0 && x0 + kLanes - 1 + radius < kSide) {
        BlurLanes(in, row + static_cast<size_t>(x0 - radius), 1, n, whole,
                  win[static_cast<size_t>(x0)].wSum, out, row + static_cast<size_t>(x0));
        continue;
      }
      for (int x = x0; x < x0 + kLanes; ++x) {
        const Window& v = win[static_cast<size_t>(x)];
        BlurPixel(
            in, row + static_cast<size_t>(v.lo), 1, v.hi - v.lo + 1,
            [&](int i) { return w[static_cast<size_t>(std::abs(x - (v.lo + i)))]; }, v.wSum, out,
            row + static_cast<size_t>(x));
      }
    }
  }
}

// The pass down: each output weighs its column's samples above and below.
// Neighbours along x share their window, cut or whole, so every run of
// kLanes outputs goes together.
[[gnu::always_inline]] inline void BlurDownT(const DoublePlanes& in, const std::vector<double>& w,
                                             DoublePlanes& out) {
  for (int y = 0; y < kSide; ++y) {
    const Window v = WindowAt(y, w);
    auto weightAt = [&](int i) { return w[static_cast<size_t>(std::abs(y - (v.lo + i)))]; };
    for (int x0 = 0; x0 < kSide; x0 += kLanes) {
      BlurLanes(in, static_cast<size_t>(v.lo) * kSide + static_cast<size_t>(x0), kSide,
                v.hi - v.lo + 1, weightAt, v.wSum, out,
                static_cast<size_t>(y) * kSide + static_cast<size_t>(x0));
    }
  }
}

// The working picture as the blur reads it: BlurInput of every pixel. The
// common forms are done here without the per-pixel switch; an 8-bit sample
// of an opaque pixel is its own non-premultiplied value.
[[gnu::always_inline]] inline void ToPlanes(const Square& in, DoublePlanes& out) {
  const uint16_t* p = in.px.data();
  if (in.form == SquareForm::kNRGBA8) {
    for (size_t i = 0; i < kPixels; ++i, p += 4) {
      for (size_t c = 0; c < 4; ++c) out.c[c][i] = p[c];
    }
    return;
  }
  for (size_t i = 0; i < kPixels; ++i, p += 4) {
    if (in.form == SquareForm::kRGBA8 && p[3] == 255) {
      for (size_t c = 0; c < 4; ++c) out.c[c][i] = p[c];
      continue;
    }
    const NRGBA8 n = BlurInput(in.form, p);
    out.c[0][i] = n.r, out.c[1][i] = n.g, out.c[2][i] = n.b, out.c[3][i] = n.a;
  }
}

[[gnu::always_inline]] inline void FromPlanes(const DoublePlanes& in, Square& out) {
  uint16_t* p = out.px.data();
  for (size_t i = 0; i < kPixels; ++i, p += 4) {
    for (size_t c = 0; c < 4; ++c) p[c] = static_cast<uint16_t>(static_cast<int32_t>(in.c[c][i]));
  }
}

// The blur of `in` into `out`, with `planes` as the room for the passes.
[[gnu::always_inline]] inline void BlurT(const Square& in, const std::vector<double>& w,
                                         std::array<DoublePlanes, 2>& planes, Square& out) {
  ToPlanes(in, planes[0]);
  BlurAcrossT(planes[0], w, planes[1]);
  BlurDownT(planes[1], w, planes[0]);
  FromPlanes(planes[0], out);
}

void Blur(const Square& in, const std::vector<double>& w, std::array<DoublePlanes, 2>& planes,
          Square& out) {
  BlurT(in, w, planes, out);
}

#if defined(__x86_64__)
// The same with the processor's wider vectors where it has them: the lanes
// do the same operations, so the results are the same.
__attribute__((target("avx2"))) void BlurAvx2(const Square& in, const std::vector<double>& w,
                                              std::array<DoublePlanes, 2>& planes, Square& out) {
  BlurT(in, w, planes, out);
}
#endif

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

  // Two sets of planes, about 256 KiB: off the stack, and kept by the thread
  // from one picture to the next, since a document may have thousands of
  // layers and an allocation this large is often a fresh mapping. Every
  // sample is written before it is read, so nothing needs clearing.
  thread_local std::unique_ptr<std::array<DoublePlanes, 2>> planes;
  if (!planes) planes.reset(new std::array<DoublePlanes, 2>);
  Square out;
  out.form = SquareForm::kNRGBA8;
#if defined(__x86_64__)
  if (HasAvx2()) {
    BlurAvx2(in, w, *planes, out);
    return out;
  }
#endif
  Blur(in, w, *planes, out);
  return out;
}

}  // namespace vexo::hashing::phash
