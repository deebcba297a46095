#include "hashing/algos/phash_math.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hashing/algos/dct_table.h"
#include "hashing/imageio/decode.h"

namespace vexo::hashing {
namespace phash {

using imageio::Image;
using imageio::NRGBA8;
using imageio::PixelFormat;
using imageio::Rect;
using imageio::RGBA64;

namespace {

uint16_t TruncateToU16(double v) {
  if (!(v > 0)) return 0;  // negatives and NaN
  if (v >= 65535) return 65535;
  return static_cast<uint16_t>(v);
}

// ---------------------------------------------------------------------------
// Resampling.

// The taps of ComputeResizeWeights for the inner loops: positions clamped to
// the source, and the weights of taps that land on the same source sample
// added together, so that each output reads one run of consecutive samples.
// Integer sums make this exact.
struct Taps {
  std::vector<int32_t> first;   // first source sample of output j
  std::vector<uint32_t> begin;  // weights of output j: [begin[j], begin[j + 1])
  std::vector<int32_t> weight;
  std::vector<int64_t> sum;  // total weight of output j
  int64_t max_sum = 0;
};

Taps CompactTaps(int src_len, bool sixteen_bit) {
  const ResizeWeights rw = ComputeResizeWeights(src_len, sixteen_bit);
  Taps t;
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
    if (hi < lo) lo = hi = 0;
    const size_t base = t.weight.size();
    t.weight.resize(base + static_cast<size_t>(hi - lo + 1), 0);
    int64_t sum = 0;
    for (int i = 0; i < rw.taps; ++i) {
      if (w[i] == 0) continue;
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

// Whether sums of weight x sample stay within 31 bits.
bool Fits31(const Taps& t, int64_t max_sample) {
  return t.max_sum * max_sample <= std::numeric_limits<int32_t>::max();
}

template <typename Acc>
Acc Divide(Acc acc, int64_t sum, Acc max_sample) {
  if (sum == 0) return 0;  // a tent kernel always has a positive tap
  return std::clamp<Acc>(acc / static_cast<Acc>(sum), 0, max_sample);
}

// A premultiplied 8-bit pixel as two words of two 32-bit lanes:
// rb = r | b << 32, ga = g | a << 32. One 64-bit multiply-add then weighs two
// channels at once, with no carry between lanes while weight sums fit 31 bits.
struct Spread {
  uint64_t rb;
  uint64_t ga;
};

Spread SpreadOf(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return Spread{r | uint64_t{b} << 32, g | uint64_t{a} << 32};
}

// c x a / 255, truncated, for every 8-bit colour and alpha; a table lookup
// is cheaper than the arithmetic over a row of many thousand pixels.
constexpr auto kPremultiply = [] {
  std::array<std::array<uint8_t, 256>, 256> t{};
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) t[a][c] = static_cast<uint8_t>(c * a / 255);
  }
  return t;
}();

Spread PremultiplySpread(const uint8_t* s) {
  const auto& row = kPremultiply[s[3]];
  return SpreadOf(row[s[0]], row[s[1]], row[s[2]], s[3]);
}

Spread PremultiplySpread(NRGBA8 n) {
  const uint8_t px[4] = {n.r, n.g, n.b, n.a};
  return PremultiplySpread(px);
}

// A pixel of an NRGBA16 or RGBA8 picture as non-premultiplied 8-bit RGBA,
// as AtN8 gives it.
NRGBA8 N8FromNRGBA16(const uint8_t* s) {
  uint16_t c[4];
  std::memcpy(c, s, sizeof c);
  return imageio::UnpremultiplyTo8(imageio::PremultiplyN16(c[0], c[1], c[2], c[3]));
}

NRGBA8 N8FromRGBA8(const uint8_t* s) {
  return imageio::UnpremultiplyTo8(
      RGBA64{s[0] * 0x101u, s[1] * 0x101u, s[2] * 0x101u, s[3] * 0x101u});
}

// Row y, columns [x0, x0 + w), of the picture read as non-premultiplied 8-bit
// RGBA and premultiplied.
void CutRow8(const Image& pic, int y, int x0, int w, Spread* dst) {
  const size_t bpp = Image::BytesPerPixel(pic.format());
  const uint8_t* s = pic.Row(y) + static_cast<size_t>(x0 - pic.bounds().x0) * bpp;
  switch (pic.format()) {
    case PixelFormat::kNRGBA8:
      for (int i = 0; i < w; ++i, s += 4) dst[i] = PremultiplySpread(s);
      break;
    case PixelFormat::kNRGBA16:
      for (int i = 0; i < w; ++i, s += 8) dst[i] = PremultiplySpread(N8FromNRGBA16(s));
      break;
    case PixelFormat::kRGBA8:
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
    int64_t acc[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k < n; ++k) {
      for (int c = 0; c < 4; ++c) acc[c] += int64_t{wt[k]} * p[4 * k + c];
    }
    for (int c = 0; c < 4; ++c) {
      out[4 * j + c] = static_cast<uint16_t>(Divide<int64_t>(acc[c], t.sum[j], 65535));
    }
  }
}

// The vertical pass, fed one horizontally resampled row (64 pixels) at a time
// as the source rows come, so that no intermediate picture of the source's
// height is kept: each row is added at once to the outputs whose taps reach
// it. Integer sums make the order of additions irrelevant.
template <typename Acc>
class VerticalPass {
 public:
  static constexpr int kRow = kSide * 4;

  explicit VerticalPass(const Taps& taps)
      : taps_(taps), acc_(static_cast<size_t>(kSide) * kRow, 0) {}

  template <typename T>
  void Add(int y, const T* row) {
    for (int i = 0; i < kSide; ++i) {
      const int k = y - taps_.first[i];
      if (k < 0 || static_cast<uint32_t>(k) >= taps_.begin[i + 1] - taps_.begin[i]) continue;
      const Acc w = taps_.weight[taps_.begin[i] + static_cast<uint32_t>(k)];
      Acc* acc = &acc_[static_cast<size_t>(i) * kRow];
      for (int c = 0; c < kRow; ++c) acc[c] += w * row[c];
    }
  }

  void Finish(Acc max_sample, Square& out) const {
    for (int i = 0; i < kSide; ++i) {
      for (int c = 0; c < kRow; ++c) {
        out.px[i * kRow + c] = static_cast<uint16_t>(
            Divide<Acc>(acc_[static_cast<size_t>(i) * kRow + c], taps_.sum[i], max_sample));
      }
    }
  }

 private:
  const Taps& taps_;
  std::vector<Acc> acc_;
};

// Runs the horizontal pass `row_fn(y, out)` over every source row of an area
// of height h, feeding each result to the vertical pass.
template <typename T, typename RowFn>
Square ResampleRows(int h, bool sixteen_bit, SquareForm form, RowFn row_fn) {
  const Taps taps = CompactTaps(h, sixteen_bit);
  const int64_t max_sample = sixteen_bit ? 65535 : 255;
  Square out;
  out.form = form;
  auto run = [&](auto& pass, auto max) {
    T row[kSide * 4];
    for (int y = 0; y < h; ++y) {
      row_fn(y, row);
      pass.Add(y, row);
    }
    pass.Finish(max, out);
  };
  if (Fits31(taps, max_sample)) {
    VerticalPass<int32_t> pass(taps);
    run(pass, static_cast<int32_t>(max_sample));
  } else {
    VerticalPass<int64_t> pass(taps);
    run(pass, max_sample);
  }
  return out;
}

using RowLoader8 = void (*)(const Image&, int, int, int, Spread*);

Square Resample8(const Image& pic, Rect area, RowLoader8 load_row) {
  const int w = area.Width();
  const Taps t = CompactTaps(w, false);
  std::vector<Spread> src(static_cast<size_t>(w));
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
  const Taps t = CompactTaps(w, true);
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
      std::copy(s, s + kSide * 4, d);
    } else {
      std::memcpy(d, s, kSide * 8);
    }
  }
  return sq;
}

#if defined(__SSE2__)
// The 8-bit horizontal pass with SSE2 vectors. Each source row is first laid
// out as four planes of 16-bit samples (r, g, b, a), premultiplied on the way
// where needed; every output then weighs its run of samples eight at a time
// with _mm_madd_epi16, whose 32-bit sums are exactly the integers the scalar
// pass adds up. Rearranging each sample once per row costs less than doing
// it for each of the (about two) outputs whose runs cover it.

// The runs of CompactTaps in blocks of eight 16-bit weights, the last block
// of each run padded with zero weights.
struct VectorTaps {
  std::vector<int32_t> first;   // first source sample of output j
  std::vector<uint32_t> begin;  // blocks of output j: [begin[j], begin[j + 1])
  std::vector<int16_t> weight;  // 8 per block
  // Division by the total weight d of output j as a multiplication: for
  // 0 <= n < 2^31 and l = ceil(log2 d), m = floor(2^(31 + l) / d) + 1 gives
  // 2^(31 + l) < m d <= 2^(31 + l) + 2^l, and with that
  // floor(n / d) = floor(n m / 2^(31 + l)) (Granlund and Montgomery, 1994).
  // Weighted sums stay below 2^31 (Fits31), so d < 2^24, the shift stays
  // below 64 and n m < 2^31 (2^32 + 1) < 2^64. A zero d gets m = 0.
  std::vector<uint64_t> magic;
  std::vector<int> shift;
};

// Whether the vector pass gives the scalar pass's sums: every merged weight
// fits a signed 16-bit lane (edge weights merge many taps and outgrow it on
// sources some 64000 samples wide) and no sum needs more than 31 bits.
bool VectorTapsFit(const Taps& t) {
  return Fits31(t, 255) && std::all_of(t.weight.begin(), t.weight.end(), [](int32_t w) {
           return w >= 0 && w <= std::numeric_limits<int16_t>::max();
         });
}

VectorTaps MakeVectorTaps(const Taps& t) {
  VectorTaps v;
  v.first = t.first;
  v.begin.push_back(0);
  for (int j = 0; j < kSide; ++j) {
    const uint32_t n = t.begin[j + 1] - t.begin[j];
    const uint32_t blocks = (n + 7) / 8;
    for (uint32_t k = 0; k < blocks * 8; ++k) {
      v.weight.push_back(k < n ? static_cast<int16_t>(t.weight[t.begin[j] + k]) : int16_t{0});
    }
    v.begin.push_back(v.begin.back() + blocks);
    const uint32_t d = static_cast<uint32_t>(t.sum[j]);
    int l = 0;
    while (d > (uint32_t{1} << l)) ++l;
    v.shift.push_back(31 + l);
    v.magic.push_back(d == 0 ? 0 : (uint64_t{1} << (31 + l)) / d + 1);
  }
  return v;
}

// The distance between the planes of a row w samples wide: room for a last
// block of eight starting at any sample, the part past the row kept zero.
size_t PlaneStride(int w) { return (static_cast<size_t>(w) + 7) / 8 * 8 + 8; }

// floor(x / 255) in each 16-bit lane for x <= 65025 (any product of two 8-bit
// values), the same as kPremultiply holds.
__m128i Div255(__m128i x) {
  const __m128i t = _mm_add_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), _mm_set1_epi16(1));
  return _mm_srli_epi16(t, 8);
}

// Pixels [0, w) of an 8-bit RGBA row into the planes. With `premultiply` the
// samples are non-premultiplied and get premultiplied, except in blocks of
// eight opaque pixels: premultiplying by 255 changes nothing, and opaque rows
// are by far the most common.
void SpreadRow(const uint8_t* s, int w, bool premultiply, int16_t* planes, size_t stride) {
  int16_t* const r = planes;
  int16_t* const g = planes + stride;
  int16_t* const b = planes + 2 * stride;
  int16_t* const a = planes + 3 * stride;
  const __m128i low = _mm_set1_epi32(0xff);
  const __m128i opaque = _mm_set1_epi16(255);
  int i = 0;
  for (; i + 8 <= w; i += 8, s += 32) {
    // Rows come from memory far larger than the caches, and asking for them
    // 1 KB ahead nearly halves the time spent waiting. A prefetch never
    // faults, so one past the row's end (or the picture's) does no harm; the
    // address is formed as an integer, not as a pointer beyond the buffer.
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(s) + 1024), _MM_HINT_T0);
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    __m128i vr = _mm_packs_epi32(_mm_and_si128(v0, low), _mm_and_si128(v1, low));
    __m128i vg = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 8), low),
                                 _mm_and_si128(_mm_srli_epi32(v1, 8), low));
    __m128i vb = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 16), low),
                                 _mm_and_si128(_mm_srli_epi32(v1, 16), low));
    const __m128i va = _mm_packs_epi32(_mm_srli_epi32(v0, 24), _mm_srli_epi32(v1, 24));
    if (premultiply && _mm_movemask_epi8(_mm_cmpeq_epi16(va, opaque)) != 0xffff) {
      vr = Div255(_mm_mullo_epi16(vr, va));
      vg = Div255(_mm_mullo_epi16(vg, va));
      vb = Div255(_mm_mullo_epi16(vb, va));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), vr);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + i), vg);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), vb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i), va);
  }
  for (; i < w; ++i, s += 4) {
    const auto& row = kPremultiply[premultiply ? s[3] : 255];
    r[i] = row[s[0]];
    g[i] = row[s[1]];
    b[i] = row[s[2]];
    a[i] = s[3];
  }
}

// One row, as planes, to 64 outputs.
void HorizontalPassVector(const int16_t* planes, size_t stride, const VectorTaps& t, uint8_t* out) {
  for (int j = 0; j < kSide; ++j) {
    const int16_t* p = planes + t.first[j];
    const int16_t* w = t.weight.data() + static_cast<size_t>(t.begin[j]) * 8;
    __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                      _mm_setzero_si128()};
    for (uint32_t k = t.begin[j]; k < t.begin[j + 1]; ++k, p += 8, w += 8) {
      const __m128i wk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
      for (int c = 0; c < 4; ++c) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c * stride));
        acc[c] = _mm_add_epi32(acc[c], _mm_madd_epi16(px, wk));
      }
    }
    // The lanes of each accumulator added up, in channel order.
    const __m128i rg =
        _mm_add_epi32(_mm_unpacklo_epi32(acc[0], acc[1]), _mm_unpackhi_epi32(acc[0], acc[1]));
    const __m128i ba =
        _mm_add_epi32(_mm_unpacklo_epi32(acc[2], acc[3]), _mm_unpackhi_epi32(acc[2], acc[3]));
    const __m128i rgba = _mm_add_epi32(_mm_unpacklo_epi64(rg, ba), _mm_unpackhi_epi64(rg, ba));
    alignas(16) uint32_t c[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), rgba);
    const uint64_t m = t.magic[j];
    const int sh = t.shift[j];
    for (int ch = 0; ch < 4; ++ch) {
      // A zero sum has a zero magic, giving 0 as Divide does.
      out[4 * j + ch] = static_cast<uint8_t>(std::min<uint64_t>(c[ch] * m >> sh, 255));
    }
  }
}

// Resample8 with the vector pass; `taps` must pass VectorTapsFit.
Square Resample8Vector(const Image& pic, Rect area, const Taps& taps, bool own_rgba8) {
  const int w = area.Width();
  const VectorTaps vt = MakeVectorTaps(taps);
  const size_t stride = PlaneStride(w);
  std::vector<int16_t> planes(stride * 4, 0);
  const PixelFormat f = pic.format();
  const size_t bpp = Image::BytesPerPixel(f);
  // Cut pixels of the other layouts are converted one at a time first, as AtN8
  // reads them; NRGBA8 and premultiplied RGBA8 rows are read in place.
  const bool convert = !own_rgba8 && f != PixelFormat::kNRGBA8;
  std::vector<uint8_t> converted(convert ? static_cast<size_t>(w) * 4 : 0);
  return ResampleRows<uint8_t>(area.Height(), false, SquareForm::kRGBA8, [&](int y, uint8_t* out) {
    const uint8_t* s = pic.Row(area.y0 + y) + static_cast<size_t>(area.x0 - pic.bounds().x0) * bpp;
    if (convert) {
      uint8_t* d = converted.data();
      for (int i = 0; i < w; ++i, s += bpp, d += 4) {
        const NRGBA8 n = f == PixelFormat::kNRGBA16 ? N8FromNRGBA16(s) : N8FromRGBA8(s);
        d[0] = n.r, d[1] = n.g, d[2] = n.b, d[3] = n.a;
      }
      s = converted.data();
    }
    SpreadRow(s, w, !own_rgba8, planes.data(), stride);
    HorizontalPassVector(planes.data(), stride, vt, out);
  });
}
#endif  // __SSE2__

Square Resize64With(const Image& picture, Rect area, ResampleInput input, bool vectors) {
  if (area.Width() == kSide && area.Height() == kSide) return TakeAsItIs(picture, area, input);
  const PixelFormat f = picture.format();
  if (input == ResampleInput::kOwnLayout && f == PixelFormat::kNRGBA16) {
    return Resample16(picture, area);
  }
  const bool own_rgba8 = input == ResampleInput::kOwnLayout && f == PixelFormat::kRGBA8;
#if defined(__SSE2__)
  if (vectors) {
    const Taps t = CompactTaps(area.Width(), false);
    if (VectorTapsFit(t)) return Resample8Vector(picture, area, t, own_rgba8);
  }
#else
  (void)vectors;
#endif
  return Resample8(picture, area, own_rgba8 ? OwnRowRGBA8 : CutRow8);
}

// ---------------------------------------------------------------------------
// Colour.

uint8_t ClampShift16(int32_t v) {
  if (v < 0) return 0;
  return static_cast<uint8_t>(std::min(v >> 16, 255));
}

// Y, Cb, Cr back to RGB in the same fixed point as the forward conversion.
NRGBA8 YCbCrToNRGBA(uint16_t y, uint16_t cb, uint16_t cr, uint16_t a) {
  const int32_t yy = static_cast<int32_t>(y) * 0x10101;
  const int32_t b1 = static_cast<int32_t>(cb) - 128;
  const int32_t r1 = static_cast<int32_t>(cr) - 128;
  return NRGBA8{ClampShift16(yy + 91881 * r1), ClampShift16(yy - 22554 * b1 - 46802 * r1),
                ClampShift16(yy + 116130 * b1), static_cast<uint8_t>(a)};
}

// A pixel of a working picture in 16-bit premultiplied form.
RGBA64 Premultiplied16(SquareForm form, const uint16_t* p) {
  switch (form) {
    case SquareForm::kNRGBA8:
      return imageio::PremultiplyN8(NRGBA8{static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]),
                                           static_cast<uint8_t>(p[2]), static_cast<uint8_t>(p[3])});
    case SquareForm::kRGBA8:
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

// The blur's view of a working picture: non-premultiplied 8-bit.
NRGBA8 BlurInput(SquareForm form, const uint16_t* p) {
  switch (form) {
    case SquareForm::kNRGBA8:
      return NRGBA8{static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]),
                    static_cast<uint8_t>(p[2]), static_cast<uint8_t>(p[3])};
    case SquareForm::kRGBA8: {
      const uint32_t a = p[3];
      if (a == 0) return NRGBA8{};
      return NRGBA8{static_cast<uint8_t>(p[0] * 255u / a), static_cast<uint8_t>(p[1] * 255u / a),
                    static_cast<uint8_t>(p[2] * 255u / a), static_cast<uint8_t>(a)};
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

// One pass of the blur over 8-bit non-premultiplied pixels; `step` is the
// distance between neighbours along the pass (4 across, 256 down) and `line`
// the distance between lines.
void BlurPass(const uint8_t* src, uint8_t* dst, const std::vector<double>& w, size_t step,
              size_t line) {
  const int radius = static_cast<int>(w.size()) - 1;
  for (int l = 0; l < kSide; ++l) {
    for (int x = 0; x < kSide; ++x) {
      const int lo = std::max(0, x - radius);
      const int hi = std::min(kSide - 1, x + radius);
      double wc[3] = {0, 0, 0};
      double wa_sum = 0;
      double w_sum = 0;
      for (int ix = lo; ix <= hi; ++ix) {
        const uint8_t* s = src + l * line + ix * step;
        const double weight = w[static_cast<size_t>(std::abs(x - ix))];
        w_sum += weight;
        const double wa = weight * s[3];
        wc[0] += wa * s[0];
        wc[1] += wa * s[1];
        wc[2] += wa * s[2];
        wa_sum += wa;
      }
      uint8_t* d = dst + l * line + x * step;
      if (wa_sum == 0) {
        d[0] = d[1] = d[2] = d[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) d[c] = RoundClamp8(wc[c] / wa_sum);
      d[3] = RoundClamp8(wa_sum / w_sum);
    }
  }
}

// ---------------------------------------------------------------------------
// Debug images.

class DebugImages {
 public:
  DebugImages(const std::string& folder, std::string_view source_type, const DebugImageLogger& log)
      : folder_(folder), source_type_(source_type), log_(log) {}

  bool enabled() const { return !folder_.empty(); }

  void Save(std::string_view stage, const Image& img) const {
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

 private:
  void Log(std::string_view msg, std::string_view field, std::string_view value,
           const Error& err) const {
    if (log_) log_(msg, field, value, err);
  }

  const std::string& folder_;
  std::string_view source_type_;
  const DebugImageLogger& log_;
};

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

CropLimits CropLimitsFor(const ImagePHashConfig& cfg) {
  CropLimits l;
  l.minAlpha = TruncateToU16(std::floor(65535 * std::min(cfg.AlphaCutoff, 1.0)));
  l.maxWhite = cfg.NoCropWhite
                   ? uint16_t{65535}
                   : TruncateToU16(std::floor(65535 * std::min(1 - cfg.WhiteCutoff, 1.0)));
  return l;
}

Square BlankSquare() {
  Square sq;
  sq.form = SquareForm::kYCbCrA;
  return sq;
}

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
    const int t0 = static_cast<int>(c) - rw.taps / 2 + 1;
    rw.start[j] = t0;
    const double from_start = c - t0;
    for (int i = 0; i < rw.taps; ++i) {
      const double t = std::fabs((from_start - i) * factor);
      const double k = t <= 1 ? 1 - t : 0;
      rw.weights[static_cast<size_t>(j) * rw.taps + i] = static_cast<int32_t>(k * unit);
    }
  }
  return rw;
}

Square Resize64(const Image& picture, Rect area, ResampleInput input) {
  return Resize64With(picture, area, input, true);
}

Square Resize64Scalar(const Image& picture, Rect area, ResampleInput input) {
  return Resize64With(picture, area, input, false);
}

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

Planes ToYCbCrA(const Square& in) {
  Planes p;
  for (int i = 0; i < kPixels; ++i) {
    const uint16_t* px = &in.px[4 * i];
    if (in.form == SquareForm::kYCbCrA) {
      for (int c = 0; c < 4; ++c) p[c][i] = static_cast<uint8_t>(px[c]);
      continue;
    }
    const NRGBA8 n = imageio::UnpremultiplyTo8(Premultiplied16(in.form, px));
    const int32_t r = n.r, g = n.g, b = n.b;
    p[0][i] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    p[1][i] = ClampShift16(-11056 * r - 21712 * g + 32768 * b + 8421376);
    p[2][i] = ClampShift16(32768 * r - 27440 * g - 5328 * b + 8421376);
    p[3][i] = n.a;
  }
  return p;
}

std::array<double, 64> Dct8x8(const std::array<uint8_t, kPixels>& plane) {
  // Only the 8 lowest frequencies of each row feed the kept block.
  double rows[kSide][8];
  for (int v = 0; v < kSide; ++v) {
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int n = 0; n < kSide; ++n)
        s += static_cast<double>(plane[v * kSide + n]) * kDctCos[u][n];
      rows[v][u] = s;
    }
  }
  std::array<double, 64> out;
  for (int k = 0; k < 8; ++k) {
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int n = 0; n < kSide; ++n) s += rows[n][u] * kDctCos[k][n];
      out[8 * k + u] = s;
    }
  }
  return out;
}

double SelectionThreshold(const std::array<double, 64>& v) {
  // Partial quickselect for position 32 with this exact pivot rule; the
  // threshold reads a[31] as the selection leaves it, which is part of the
  // stored format. Ends: a round that leaves both bounds unchanged has put a
  // strict maximum at `high`, so the next pivot splits below it.
  constexpr int kMid = 32;
  std::array<double, 64> a = v;
  int low = 0;
  int high = 63;
  while (low < high) {
    const int p = low / 2 + high / 2;
    const double pivot = a[p];
    std::swap(a[p], a[high]);
    int s = low;
    for (int j = low; j < high; ++j) {
      if (a[j] < pivot) {
        std::swap(a[s], a[j]);
        ++s;
      }
    }
    std::swap(a[high], a[s]);
    if (s < kMid) {
      low = s + 1;
    } else {
      high = s;
    }
  }
  return a[31] * 0.5 + 0.5 * a[32];
}

uint64_t Discretise(const std::array<double, 64>& v) {
  const double t = SelectionThreshold(v);
  uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) {
    if (v[i] > t) bits |= uint64_t{1} << (63 - i);
  }
  return bits;
}

double PortableExp(double x) {
  // The classic reduction x = k ln2 + r with ln2 split in two, and a
  // degree-5 minimax polynomial for exp(r) on |r| <= ln2 / 2; under one unit
  // in the last place.
  constexpr double kP1 = 1.66666666666666657415e-01;
  constexpr double kP2 = -2.77777777770155933842e-03;
  constexpr double kP3 = 6.61375632143793436117e-05;
  constexpr double kP4 = -1.65339022054652515390e-06;
  constexpr double kP5 = 4.13813679705723846039e-08;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kLog2e = 1.44269504088896338700e+00;
  constexpr double kOverflow = 7.09782712893383973096e+02;
  constexpr double kUnderflow = -7.45133219101941108420e+02;
  constexpr double kNearZero = 1.0 / (1 << 28);

  if (std::isnan(x)) return x;
  if (x > kOverflow) return std::numeric_limits<double>::infinity();
  if (x < kUnderflow) return 0;
  if (-kNearZero < x && x < kNearZero) return 1 + x;

  const int k = x < 0 ? static_cast<int>(kLog2e * x - 0.5) : static_cast<int>(kLog2e * x + 0.5);
  const double hi = x - k * kLn2Hi;
  const double lo = k * kLn2Lo;
  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  const double y = 1 - ((lo - (r * c) / (2 - c)) - hi);
  return std::ldexp(y, k);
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

}  // namespace phash

PictureHash ComputePictureHash(const imageio::Image& picture, const ImagePHashConfig& cfg,
                               std::string_view source_type, bool with_value,
                               const ContentFinder& find_content,
                               const DebugImageLogger& log_debug_failure, const Context& ctx) {
  using namespace phash;
  const DebugImages debug(cfg.DebugSaveImageFolder, source_type, log_debug_failure);
  debug.Save("original", picture);

  PictureHash out;
  Square sq;
  if (cfg.NoCropToContent) {
    out.region = picture.bounds();
    sq = picture.Empty() ? BlankSquare()
                         : Resize64(picture, picture.bounds(), ResampleInput::kOwnLayout);
  } else {
    const CropLimits limits = CropLimitsFor(cfg);
    const Rect c = find_content(picture, limits.minAlpha, limits.maxWhite);
    if (ctx.Done()) return out;
    // Anti-aliased edges vary with scaling, so the outermost pixel ring of
    // the content is left out.
    const Rect shrunk{c.x0 + 1, c.y0 + 1, c.x1 - 1, c.y1 - 1};
    const Rect cut = shrunk.Empty() ? Rect{} : shrunk.Intersect(picture.bounds());
    if (cut.Empty()) {
      sq = BlankSquare();
      out.region = Rect{0, 0, kSide, kSide};
      if (debug.enabled()) debug.Save("cropped", SquareToImage(sq));
    } else {
      out.region = Rect{0, 0, cut.Width(), cut.Height()};
      if (debug.enabled()) debug.Save("cropped", CutImage(picture, cut));
      sq = Resize64(picture, cut, ResampleInput::kCutNRGBA8);
    }
  }
  if (ctx.Done()) return out;
  if (debug.enabled()) debug.Save("resized", SquareToImage(sq));

  if (BlurApplies(cfg)) {
    sq = GaussianBlur(sq, cfg.BlurSigma);
    if (debug.enabled()) debug.Save("blurred", SquareToImage(sq));
  }

  const Planes planes = ToYCbCrA(sq);
  for (size_t i = 0; i < planes.size(); ++i) out.continuous[i] = Dct8x8(planes[i]);
  out.data = ContinuousToBytes(out.region, out.continuous);
  if (with_value) {
    out.value =
        fmt::format("{:016x}{:016x}", Discretise(out.continuous[0]), Discretise(out.continuous[3]));
  }
  return out;
}

}  // namespace vexo::hashing
