// The 8-bit horizontal pass with SSE2 vectors. Each source row is first laid
// out as four planes of 16-bit samples (r, g, b, a), premultiplied on the way
// where needed; every output then weighs its run of samples eight at a time
// with _mm_madd_epi16, whose 32-bit sums are exactly the integers the scalar
// pass adds up. Rearranging each sample once per row costs less than doing
// it for each of the (about two) outputs whose runs cover it.

#include "hashing/algos/phash_resize_internal.h"

#if defined(__SSE2__)

#include <immintrin.h>

#include <cstring>

namespace vexo::hashing::phash::internal {

using imageio::PixelFormat;

namespace {

// The runs of CompactTaps in blocks of eight 16-bit weights, the last block
// of each run padded with zero weights.
struct VectorTaps {
  std::vector<int32_t> first;    // first source sample of output j
  std::vector<uint32_t> begin;   // blocks of output j: [begin[j], begin[j + 1])
  std::vector<int16_t> weight;   // 8 per block
  std::vector<Divisor> divisor;  // by the total weight of output j
  // 255 times the total weight of output j: the alpha sum of an opaque run,
  // whose quotient is exactly 255.
  std::vector<int32_t> opaqueSum;
};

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
    v.divisor.push_back(Divisor(static_cast<uint32_t>(t.sum[j])));
    v.opaqueSum.push_back(static_cast<int32_t>(t.sum[j] * 255));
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
// are by far the most common. Returns whether every pixel is opaque: the
// pass then need not read the alpha plane.
bool SpreadRow(const uint8_t* s, int w, bool premultiply, int16_t* planes, size_t stride) {
  int16_t* const r = planes;
  int16_t* const g = planes + stride;
  int16_t* const b = planes + 2 * stride;
  int16_t* const a = planes + 3 * stride;
  const __m128i low = _mm_set1_epi32(0xff);
  const __m128i opaque = _mm_set1_epi16(255);
  bool allOpaque = true;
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
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(va, opaque)) != 0xffff) {
      allOpaque = false;
      if (premultiply) {
        vr = Div255(_mm_mullo_epi16(vr, va));
        vg = Div255(_mm_mullo_epi16(vg, va));
        vb = Div255(_mm_mullo_epi16(vb, va));
      }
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
    allOpaque &= s[3] == 255;
  }
  return allOpaque;
}

// Output j from the weighted sums of its channels, four 32-bit lanes each.
// Always inlined, so that in the AVX2 pass it is AVX code too: a call to SSE
// code with the wide registers in use would pay a transition each time.
[[gnu::always_inline]] inline void StoreOutputs(const __m128i acc[4], const VectorTaps& t, int j,
                                                uint8_t* out) {
  // The lanes of each accumulator added up, in channel order.
  const __m128i rg =
      _mm_add_epi32(_mm_unpacklo_epi32(acc[0], acc[1]), _mm_unpackhi_epi32(acc[0], acc[1]));
  const __m128i ba =
      _mm_add_epi32(_mm_unpacklo_epi32(acc[2], acc[3]), _mm_unpackhi_epi32(acc[2], acc[3]));
  const __m128i rgba = _mm_add_epi32(_mm_unpacklo_epi64(rg, ba), _mm_unpackhi_epi64(rg, ba));
  // The four divisions at once (Divisor::Of): 32 x 32-bit products of the
  // even lanes and of the odd ones, shifted; each quotient is at most its
  // sum, below 2^31, so it fills the low half of its 64-bit lane.
  const __m128i m = _mm_set1_epi64x(static_cast<int64_t>(t.divisor[j].magic));
  const __m128i sh = _mm_cvtsi32_si128(t.divisor[j].shift);
  const __m128i even = _mm_srl_epi64(_mm_mul_epu32(rgba, m), sh);
  const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(rgba, 32), m), sh);
  __m128i q = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
  // Clamped to 255 by the saturating packs (the quotients are not negative).
  q = _mm_packus_epi16(_mm_packs_epi32(q, q), q);
  const uint32_t px = static_cast<uint32_t>(_mm_cvtsi128_si32(q));
  std::memcpy(out + 4 * j, &px, sizeof px);
}

// One row, as planes, to 64 outputs. With C = 3 the row is opaque: its
// alpha sums are known without reading the alpha plane.
template <int C>
void HorizontalPassVector(const int16_t* planes, size_t stride, const VectorTaps& t, uint8_t* out) {
  for (int j = 0; j < kSide; ++j) {
    const int16_t* p = planes + t.first[j];
    const int16_t* w = t.weight.data() + static_cast<size_t>(t.begin[j]) * 8;
    __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                      C == 3 ? _mm_cvtsi32_si128(t.opaqueSum[j]) : _mm_setzero_si128()};
    for (uint32_t k = t.begin[j]; k < t.begin[j + 1]; ++k, p += 8, w += 8) {
      const __m128i wk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
      for (int c = 0; c < C; ++c) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c * stride));
        acc[c] = _mm_add_epi32(acc[c], _mm_madd_epi16(px, wk));
      }
    }
    StoreOutputs(acc, t, j, out);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The same two steps on processors with AVX2, sixteen samples at a time. The
// sums are the same integers, so the samples are the same as above.
#define VEXO_RESIZE_AVX2 1

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

__attribute__((target("avx2"))) __m256i Div255Avx2(__m256i x) {
  const __m256i t =
      _mm256_add_epi16(_mm256_add_epi16(x, _mm256_srli_epi16(x, 8)), _mm256_set1_epi16(1));
  return _mm256_srli_epi16(t, 8);
}

// Eight 32-bit lanes of two registers to sixteen 16-bit lanes in pixel order:
// the pack works within each half, the permutation puts the halves in order.
__attribute__((target("avx2"))) __m256i PackInOrder(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

__attribute__((target("avx2"))) bool SpreadRowAvx2(const uint8_t* s, int w, bool premultiply,
                                                   int16_t* planes, size_t stride) {
  int16_t* const r = planes;
  int16_t* const g = planes + stride;
  int16_t* const b = planes + 2 * stride;
  int16_t* const a = planes + 3 * stride;
  const __m256i low = _mm256_set1_epi32(0xff);
  const __m256i opaque = _mm256_set1_epi16(255);
  bool allOpaque = true;
  int i = 0;
  for (; i + 16 <= w; i += 16, s += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(s) + 1024), _MM_HINT_T0);
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    __m256i vr = PackInOrder(_mm256_and_si256(v0, low), _mm256_and_si256(v1, low));
    __m256i vg = PackInOrder(_mm256_and_si256(_mm256_srli_epi32(v0, 8), low),
                             _mm256_and_si256(_mm256_srli_epi32(v1, 8), low));
    __m256i vb = PackInOrder(_mm256_and_si256(_mm256_srli_epi32(v0, 16), low),
                             _mm256_and_si256(_mm256_srli_epi32(v1, 16), low));
    const __m256i va = PackInOrder(_mm256_srli_epi32(v0, 24), _mm256_srli_epi32(v1, 24));
    if (static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(va, opaque))) !=
        0xffffffffu) {
      allOpaque = false;
      if (premultiply) {
        vr = Div255Avx2(_mm256_mullo_epi16(vr, va));
        vg = Div255Avx2(_mm256_mullo_epi16(vg, va));
        vb = Div255Avx2(_mm256_mullo_epi16(vb, va));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), vr);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(g + i), vg);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + i), vb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + i), va);
  }
  for (; i < w; ++i, s += 4) {
    const uint8_t* row = kPremultiply[premultiply ? s[3] : 255].data();
    r[i] = row[s[0]];
    g[i] = row[s[1]];
    b[i] = row[s[2]];
    a[i] = s[3];
    allOpaque &= s[3] == 255;
  }
  return allOpaque;
}

// Blocks of a run are taken two at a time; an odd last one alone. C as in
// HorizontalPassVector.
template <int C>
__attribute__((target("avx2"))) void HorizontalPassAvx2(const int16_t* planes, size_t stride,
                                                        const VectorTaps& t, uint8_t* out) {
  const int32_t* first = t.first.data();
  const uint32_t* begin = t.begin.data();
  const int16_t* weights = t.weight.data();
  for (int j = 0; j < kSide; ++j) {
    const int16_t* p = planes + first[j];
    const int16_t* w = weights + static_cast<size_t>(begin[j]) * 8;
    __m256i wide[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                       _mm256_setzero_si256()};
    __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                      _mm_setzero_si128()};
    uint32_t k = begin[j];
    static_assert(C == 3 || C == 4);
    for (; k + 2 <= begin[j + 1]; k += 2, p += 16, w += 16) {
      const __m256i wk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
      for (int c = 0; c < C; ++c) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c * stride));
        wide[c] = _mm256_add_epi32(wide[c], _mm256_madd_epi16(px, wk));
      }
    }
    if (k < begin[j + 1]) {
      const __m128i wk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
      for (int c = 0; c < C; ++c) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c * stride));
        acc[c] = _mm_madd_epi16(px, wk);
      }
    }
    if (C == 3) acc[3] = _mm_cvtsi32_si128(t.opaqueSum[j]);
    for (int c = 0; c < C; ++c) {
      acc[c] = _mm_add_epi32(acc[c], _mm_add_epi32(_mm256_castsi256_si128(wide[c]),
                                                   _mm256_extracti128_si256(wide[c], 1)));
    }
    StoreOutputs(acc, t, j, out);
  }
}
#endif

}  // namespace

bool VectorTapsFit(const Taps& t) {
  return Fits31(t, 255) && std::all_of(t.weight.begin(), t.weight.end(), [](int32_t w) {
           return w >= 0 && w <= std::numeric_limits<int16_t>::max();
         });
}

Square Resample8Vector(const Image& pic, Rect area, const Taps& taps, bool own_rgba8, bool wider) {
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
#ifdef VEXO_RESIZE_AVX2
  const bool avx2 = wider && HasAvx2();
#else
  (void)wider;
#endif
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
#ifdef VEXO_RESIZE_AVX2
    if (avx2) {
      if (SpreadRowAvx2(s, w, !own_rgba8, planes.data(), stride)) {
        HorizontalPassAvx2<3>(planes.data(), stride, vt, out);
      } else {
        HorizontalPassAvx2<4>(planes.data(), stride, vt, out);
      }
      return;
    }
#endif
    if (SpreadRow(s, w, !own_rgba8, planes.data(), stride)) {
      HorizontalPassVector<3>(planes.data(), stride, vt, out);
    } else {
      HorizontalPassVector<4>(planes.data(), stride, vt, out);
    }
  });
}

}  // namespace vexo::hashing::phash::internal

#endif  // __SSE2__
