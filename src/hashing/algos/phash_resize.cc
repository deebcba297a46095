/*
 * Shrinks or enlarges an area of a picture to 64 x 64 with integer weights. ComputeResizeWeights
 * gives the weights for one axis, and CompactTaps turns them into runs of neighbouring samples and
 * keeps recent results per thread. Each source row is loaded, premultiplied where its layout needs
 * it, reduced to 64 pixels by a horizontal pass and handed to the vertical pass behind
 * ResampleRows. Resize64With picks the route for the three public functions: plain copy, 16-bit,
 * vector or scalar 8-bit.
 */
#include "hashing/algos/phash_resize.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "hashing/algos/phash_resize_internal.h"
#include "hashing/algos/phash_vectors.h"

namespace vexo::hashing::phash {

using imageio::Image;
using imageio::NRGBA8;
using imageio::PixelFormat;
using imageio::Rect;
using imageio::RGBA64;

namespace internal {

namespace {

template <int kLen>
void AddWeightedRowPlain(int32_t* acc, int32_t w, const uint8_t* row) {
  for (int c = 0; c < kLen; ++c) acc[c] += w * row[c];
}

#if defined(__x86_64__) || defined(__i386__)
// The same sums, eight at a time: 32-bit products are exact, as above.
__attribute__((target("avx2"))) void AddWeightedRowAvx2(int32_t* acc, int32_t w,
                                                        const uint8_t* row) {
  constexpr int kLen = kSide * 4;
  const __m256i wv = _mm256_set1_epi32(w);
  // A row has 64 * 4 = 256 samples, a multiple of 8, so no remainder is left over. Each load takes
  // exactly 8 bytes and the last one ends with the row.
  for (int c = 0; c < kLen; c += 8) {
    const __m256i px =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + c)));
    __m256i* a = reinterpret_cast<__m256i*>(acc + c);
    _mm256_storeu_si256(a, _mm256_add_epi32(_mm256_loadu_si256(a), _mm256_mullo_epi32(px, wv)));
  }
}
#endif

}  // namespace

void AddWeightedRow8(int32_t* acc, int32_t w, const uint8_t* row) {
#if defined(__x86_64__) || defined(__i386__)
  // Asked at run time, because the AVX2 function is built for that instruction set whatever the
  // rest of the program targets, and would fault on a processor without it.
  if (HasAvx2()) return AddWeightedRowAvx2(acc, w, row);
#endif
  AddWeightedRowPlain<kSide * 4>(acc, w, row);
}

namespace {

// Taps outside the source are moved to the edge sample and added to its weight. For 128 samples,
// output 0 has weights 64, 192, 192, 64 at positions -1 to 2; the first two meet at sample 0,
// which leaves 256, 192, 64 from first = 0 with sum 512.
Taps MakeCompactTaps(int src_len, bool sixteen_bit) {
  const ResizeWeights rw = ComputeResizeWeights(src_len, sixteen_bit);
  Taps t;
  // The leading 0 gives begin one entry more than there are outputs, so begin[j + 1] also exists
  // for the last of them.
  t.begin.push_back(0);
  for (int j = 0; j < kSide; ++j) {
    const int32_t* w = &rw.weights[static_cast<size_t>(j) * rw.taps];
    int lo = src_len, hi = -1;
    for (int i = 0; i < rw.taps; ++i) {
      if (w[i] == 0) continue;
      const int x = std::clamp(rw.start[j] + i, 0, src_len - 1);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    // An output whose weights are all zero still gets a run, one zero weight at sample 0. Its sum
    // is 0, for which Divide returns 0.
    if (hi < lo) lo = hi = 0;
    const size_t base = t.weight.size();
    t.weight.resize(base + static_cast<size_t>(hi - lo + 1), 0);
    int64_t sum = 0;
    for (int i = 0; i < rw.taps; ++i) {
      if (w[i] == 0) continue;
      // Adds instead of assigning, since several taps can be clamped to the same sample.
      t.weight[base + static_cast<size_t>(std::clamp(rw.start[j] + i, 0, src_len - 1) - lo)] +=
          w[i];
      sum += w[i];
    }
    t.first.push_back(lo);
    t.begin.push_back(static_cast<uint32_t>(t.weight.size()));
    t.sum.push_back(sum);
    t.max_sum = std::max(t.max_sum, sum);
  }
  return t;
}

}  // namespace

// The cache belongs to the thread and needs no lock. Four slots are overwritten in turn; a caller
// still holding taps from an overwritten slot keeps them alive through its shared_ptr.
std::shared_ptr<const Taps> CompactTaps(int src_len, bool sixteen_bit) {
  struct Entry {
    int len = 0;
    bool sixteen_bit = false;
    std::shared_ptr<const Taps> taps;
  };
  thread_local std::array<Entry, 4> recent;
  thread_local size_t next = 0;
  for (const Entry& e : recent) {
    if (e.taps && e.len == src_len && e.sixteen_bit == sixteen_bit) return e.taps;
  }
  auto taps = std::make_shared<const Taps>(MakeCompactTaps(src_len, sixteen_bit));
  recent[next] = Entry{src_len, sixteen_bit, taps};
  next = (next + 1) % recent.size();
  return taps;
}

}  // namespace internal

namespace {

using namespace internal;

// A premultiplied 8-bit pixel as two words of two 32-bit lanes:
// rb = r | b << 32, ga = g | a << 32. One 64-bit multiply-add then weighs two
// channels at once, with no carry between lanes while weight sums fit 31 bits.
struct Spread {
  uint64_t rb;
  uint64_t ga;
};

Spread SpreadOf(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  // b and a are widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return Spread{r | uint64_t{b} << 32, g | uint64_t{a} << 32};
}

Spread PremultiplySpread(const uint8_t* s) {
  const auto& row = kPremultiply[s[3]];
  return SpreadOf(row[s[0]], row[s[1]], row[s[2]], s[3]);
}

Spread PremultiplySpread(NRGBA8 n) {
  const uint8_t px[4] = {n.r, n.g, n.b, n.a};
  return PremultiplySpread(px);
}

// Row y, columns [x0, x0 + w), of the picture read as non-premultiplied 8-bit
// RGBA and premultiplied.
void CutRow8(const Image& pic, int y, int x0, int w, Spread* dst) {
  const size_t bpp = Image::BytesPerPixel(pic.format());
  // Columns are given in picture coordinates, and the bounds need not start at 0, so the left edge
  // is subtracted first.
  const uint8_t* s = pic.Row(y) + static_cast<size_t>(x0 - pic.bounds().x0) * bpp;
  switch (pic.format()) {
    case PixelFormat::kNRGBA8:
      for (int i = 0; i < w; ++i, s += 4) dst[i] = PremultiplySpread(s);
      break;
    case PixelFormat::kNRGBA16:
      for (int i = 0; i < w; ++i, s += 8) dst[i] = PremultiplySpread(N8FromNRGBA16(s));
      break;
    case PixelFormat::kRGBA8:
      // Already premultiplied samples are converted back and premultiplied again with truncation,
      // so the result can differ from what OwnRowRGBA8 reads from the same row.
      for (int i = 0; i < w; ++i, s += 4) dst[i] = PremultiplySpread(N8FromRGBA8(s));
      break;
  }
}

// Row y of a premultiplied 8-bit picture, taken as it is.
void OwnRowRGBA8(const Image& pic, int y, int x0, int w, Spread* dst) {
  const uint8_t* s = pic.Row(y) + static_cast<size_t>(x0 - pic.bounds().x0) * 4;
  for (int i = 0; i < w; ++i, s += 4) dst[i] = SpreadOf(s[0], s[1], s[2], s[3]);
}

// One row of 8-bit samples to 64 outputs. `kLanes` accumulates in the spread
// lanes; otherwise (sources so wide that the sums need more than 31 bits)
// each channel gets a 64-bit sum.
template <bool kLanes>
void HorizontalPass8(const Spread* row, const Taps& t, uint8_t* out) {
  for (int j = 0; j < kSide; ++j) {
    const Spread* p = row + t.first[j];
    const int32_t* w = t.weight.data() + t.begin[j];
    const uint32_t n = t.begin[j + 1] - t.begin[j];
    int64_t c[4];  // r, g, b, a
    if constexpr (kLanes) {
      uint64_t rb = 0, ga = 0;
      for (uint32_t k = 0; k < n; ++k) {
        // Weights are never negative, so going through uint32_t keeps their value and leaves the
        // upper half clear; set bits there would spill into the other channel's lane.
        const uint64_t wk = static_cast<uint32_t>(w[k]);
        rb += wk * p[k].rb;
        ga += wk * p[k].ga;
      }
      c[0] = static_cast<uint32_t>(rb), c[1] = static_cast<uint32_t>(ga);
      c[2] = static_cast<int64_t>(rb >> 32), c[3] = static_cast<int64_t>(ga >> 32);
    } else {
      c[0] = c[1] = c[2] = c[3] = 0;
      for (uint32_t k = 0; k < n; ++k) {
        const int64_t wk = w[k];
        c[0] += wk * static_cast<uint32_t>(p[k].rb);
        c[1] += wk * static_cast<uint32_t>(p[k].ga);
        c[2] += wk * static_cast<int64_t>(p[k].rb >> 32);
        c[3] += wk * static_cast<int64_t>(p[k].ga >> 32);
      }
    }
    for (int ch = 0; ch < 4; ++ch) {
      out[4 * j + ch] = static_cast<uint8_t>(Divide<int64_t>(c[ch], t.sum[j], 255));
    }
  }
}

// One row of an NRGBA16 picture, premultiplied in 16 bits, to 64 outputs.
void HorizontalPass16(const Image& pic, int y, int x0, int w, std::vector<uint16_t>& scratch,
                      const Taps& t, uint16_t* out) {
  const uint8_t* s = pic.Row(y) + static_cast<size_t>(x0 - pic.bounds().x0) * 8;
  for (int i = 0; i < w; ++i, s += 8) {
    uint16_t c[4];
    // Copied because the row is a byte pointer, which must not be read through a uint16_t pointer.
    std::memcpy(c, s, sizeof c);
    const RGBA64 p = imageio::PremultiplyN16(c[0], c[1], c[2], c[3]);
    scratch[4 * i + 0] = static_cast<uint16_t>(p.r);
    scratch[4 * i + 1] = static_cast<uint16_t>(p.g);
    scratch[4 * i + 2] = static_cast<uint16_t>(p.b);
    scratch[4 * i + 3] = static_cast<uint16_t>(p.a);
  }
  for (int j = 0; j < kSide; ++j) {
    const uint16_t* p = scratch.data() + 4 * static_cast<size_t>(t.first[j]);
    const int32_t* wt = t.weight.data() + t.begin[j];
    const uint32_t n = t.begin[j + 1] - t.begin[j];
    // 64-bit sums, because a single full weight of 65536 times a sample of 65535 is already beyond
    // 31 bits.
    int64_t acc[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k < n; ++k) {
      for (int c = 0; c < 4; ++c) acc[c] += int64_t{wt[k]} * p[4 * k + c];
    }
    for (int c = 0; c < 4; ++c) {
      out[4 * j + c] = static_cast<uint16_t>(Divide<int64_t>(acc[c], t.sum[j], 65535));
    }
  }
}

using RowLoader8 = void (*)(const Image&, int, int, int, Spread*);

Square Resample8(const Image& pic, Rect area, RowLoader8 load_row) {
  const int w = area.Width();
  // The shared_ptr has to stay in scope: ResampleRows asks CompactTaps for the height as well,
  // which may overwrite the slot these taps came from.
  const auto taps = CompactTaps(w, false);
  const Taps& t = *taps;
  std::vector<Spread> src(static_cast<size_t>(w));
  // Decided once for the width, as the largest total weight bounds every output. The total is
  // about 256 * w / 64, so the lanes hold up to widths of roughly two million.
  const bool lanes = Fits31(t, 255);
  return ResampleRows<uint8_t>(area.Height(), false, SquareForm::kRGBA8, [&](int y, uint8_t* out) {
    load_row(pic, area.y0 + y, area.x0, w, src.data());
    if (lanes) {
      HorizontalPass8<true>(src.data(), t, out);
    } else {
      HorizontalPass8<false>(src.data(), t, out);
    }
  });
}

Square Resample16(const Image& pic, Rect area) {
  const int w = area.Width();
  const auto taps = CompactTaps(w, true);
  const Taps& t = *taps;
  std::vector<uint16_t> scratch(static_cast<size_t>(w) * 4);
  return ResampleRows<uint16_t>(area.Height(), true, SquareForm::kRGBA16,
                                [&](int y, uint16_t* out) {
                                  HorizontalPass16(pic, area.y0 + y, area.x0, w, scratch, t, out);
                                });
}

// A 64 x 64 area taken without resampling.
Square TakeAsItIs(const Image& pic, Rect area, ResampleInput input) {
  Square sq;
  const PixelFormat f = pic.format();
  if (input == ResampleInput::kCutNRGBA8 || f == PixelFormat::kNRGBA8) {
    sq.form = SquareForm::kNRGBA8;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        NRGBA8 n = pic.AtN8(area.x0 + x, area.y0 + y);
        uint16_t* d = &sq.px[(y * kSide + x) * 4];
        d[0] = n.r, d[1] = n.g, d[2] = n.b, d[3] = n.a;
      }
    }
    return sq;
  }
  sq.form = f == PixelFormat::kRGBA8 ? SquareForm::kRGBA8 : SquareForm::kNRGBA16;
  for (int y = 0; y < kSide; ++y) {
    const uint8_t* s = pic.Row(area.y0 + y) +
                       static_cast<size_t>(area.x0 - pic.bounds().x0) * Image::BytesPerPixel(f);
    uint16_t* d = &sq.px[y * kSide * 4];
    if (f == PixelFormat::kRGBA8) {
      // std::copy widens each byte to 16 bits without scaling; the 16-bit samples below already
      // have the target's size and are copied whole.
      std::copy(s, s + kSide * 4, d);
    } else {
      std::memcpy(d, s, kSide * 8);
    }
  }
  return sq;
}

// The widest vector instructions a resampling may use.
enum class Vectors { kNone, kSse2, kBest };

// The order of the checks matters: an exact 64 x 64 area is copied before the layout is
// considered, and 16-bit input leaves before the 8-bit routes, which would reduce it to 8 bits.
Square Resize64With(const Image& picture, Rect area, ResampleInput input, Vectors vectors) {
  if (area.Width() == kSide && area.Height() == kSide) return TakeAsItIs(picture, area, input);
  const PixelFormat f = picture.format();
  if (input == ResampleInput::kOwnLayout && f == PixelFormat::kNRGBA16) {
    return Resample16(picture, area);
  }
  const bool own_rgba8 = input == ResampleInput::kOwnLayout && f == PixelFormat::kRGBA8;
#if defined(__SSE2__)
  if (vectors != Vectors::kNone) {
    const auto taps = CompactTaps(area.Width(), false);
    // Taps the vector pass cannot hold fall through to Resample8 below, which finds the same taps
    // in the cache.
    if (VectorTapsFit(*taps)) {
      return Resample8Vector(picture, area, *taps, own_rgba8, vectors == Vectors::kBest);
    }
  }
#else
  (void)vectors;
#endif
  return Resample8(picture, area, own_rgba8 ? OwnRowRGBA8 : CutRow8);
}

}  // namespace

// Needs a positive src_len. Shrinking widens the tent by s so that each source sample counts;
// enlarging leaves it one sample wide. For 128 samples s is 2, giving 4 taps, and output 0 is
// centred at 0.5 and starts at -1.
ResizeWeights ComputeResizeWeights(int src_len, bool sixteen_bit) {
  const double s = static_cast<double>(src_len) / kSide;
  const double factor = std::min(1.0, 1.0 / s);
  const double unit = sixteen_bit ? 65536.0 : 256.0;
  ResizeWeights rw;
  rw.taps = 2 * std::max(1, static_cast<int>(std::ceil(s)));
  rw.start.resize(kSide);
  rw.weights.resize(static_cast<size_t>(kSide) * rw.taps);
  for (int j = 0; j < kSide; ++j) {
    const double c = (j + 0.5) * s - 0.5;
    // The cast truncates toward zero, which matters for a centre below 0. With 32 samples output 0
    // has c = -0.25, so t0 is 0 and not -1, and its weights are 192 and 0.
    const int t0 = static_cast<int>(c) - rw.taps / 2 + 1;
    rw.start[j] = t0;
    const double from_start = c - t0;
    for (int i = 0; i < rw.taps; ++i) {
      const double t = std::fabs((from_start - i) * factor);
      const double k = t <= 1 ? 1 - t : 0;
      // Truncation and clipped tents leave totals other than `unit`, such as 192 instead of 256,
      // which is why the passes divide by the real sum.
      rw.weights[static_cast<size_t>(j) * rw.taps + i] = static_cast<int32_t>(k * unit);
    }
  }
  return rw;
}

Square Resize64(const Image& picture, Rect area, ResampleInput input) {
  return Resize64With(picture, area, input, Vectors::kBest);
}

Square Resize64Scalar(const Image& picture, Rect area, ResampleInput input) {
  return Resize64With(picture, area, input, Vectors::kNone);
}

// kSse2 hands Resample8Vector a false `wider`, so that pass stays off AVX2 even where the
// processor has it.
Square Resize64Sse2(const Image& picture, Rect area, ResampleInput input) {
  return Resize64With(picture, area, input, Vectors::kSse2);
}

}  // namespace vexo::hashing::phash
