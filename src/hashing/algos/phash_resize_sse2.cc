// The 8-bit horizontal pass with SSE2 vectors. Each source row is first laid
// out as four planes of 16-bit samples (r, g, b, a), premultiplied on the way
// where needed; every output then weighs its run of samples eight at a time
// with _mm_madd_epi16, whose 32-bit sums are exactly the integers the scalar
// pass adds up. Rearranging each sample once per row costs less than doing
// it for each of the (about two) outputs whose runs cover it. With AVX2 the
// pass takes eight rows at once instead, one row to each 32-bit lane (see
// kBlockRows below).

#include "hashing/algos/phash_resize_internal.h"
#include "hashing/algos/phash_vectors.h"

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

// Eight source rows at once, one row to each 32-bit lane: the sums of an
// output for all eight rows then come out of the multiply-adds side by side,
// and the work per output that does not depend on the number of taps (the
// adding up across lanes, the division, the store) is shared by eight rows
// instead of being paid for each.
constexpr int kBlockRows = 8;

// Output j's taps by pairs of neighbouring samples (2q, 2q + 1), aligned on
// even samples: each pair's two weights packed as the two 16-bit halves of a
// 32-bit word, as _mm256_madd_epi16 takes them; a neighbour outside the run
// weighs 0. The sums are the same integers as the run's.
struct PairTaps {
  std::vector<uint32_t> firstPair;  // first pair q of output j
  std::vector<uint32_t> begin;      // pairs of output j: [begin[j], begin[j + 1])
  std::vector<int32_t> weight;
};

PairTaps MakePairTaps(const Taps& t) {
  PairTaps p;
  p.begin.push_back(0);
  for (int j = 0; j < kSide; ++j) {
    const int64_t first = t.first[j];
    const int64_t n = t.begin[j + 1] - t.begin[j];
    auto weightAt = [&](int64_t x) -> uint32_t {
      const int64_t k = x - first;
      if (k < 0 || k >= n) return 0;
      return static_cast<uint16_t>(t.weight[t.begin[j] + static_cast<uint32_t>(k)]);
    };
    const int64_t q0 = first / 2, q1 = (first + n - 1) / 2;
    p.firstPair.push_back(static_cast<uint32_t>(q0));
    for (int64_t q = q0; q <= q1; ++q) {
      p.weight.push_back(static_cast<int32_t>(weightAt(2 * q) | weightAt(2 * q + 1) << 16));
    }
    p.begin.push_back(static_cast<uint32_t>(p.weight.size()));
  }
  return p;
}

// r[i] becomes the i-th 32-bit element of every r[k], k = 0..7.
__attribute__((target("avx2"), always_inline)) inline void Transpose8x8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Where a block of rows is worked on: each row's planes as SpreadRow lays
// them out, and the same samples by pairs with the rows side by side.
class RowBlock {
 public:
  explicit RowBlock(int w)
      : stride_((static_cast<size_t>(w) + 15) / 16 * 16 + 16),
        pairs_((static_cast<size_t>(w) + 1) / 2 / 8 * 8 + 8),
        planes_(kBlockRows * 4 * stride_, 0),
        byPair_(4 * pairs_ * kBlockRows, 0) {}

  size_t stride() const { return stride_; }
  int16_t* Planes(int r) { return planes_.data() + static_cast<size_t>(r) * 4 * stride_; }
  // Channel c's words by pairs.
  int32_t* ByPair(int c) { return byPair_.data() + channelStart(c); }
  const int32_t* ByPair(int c) const { return byPair_.data() + channelStart(c); }

  // Lays out eight rows of 8-bit RGBA samples by pairs straight from the
  // rows, when they can be taken as they are: always when `premultiply` is
  // off, otherwise only if every pixel is opaque (premultiplying by 255
  // changes nothing). Returns false, leaving the layout unfinished, when a
  // pixel needs premultiplying; sets *opaque to whether every alpha is 255.
  __attribute__((target("avx2"))) bool PairsFromRows(const uint8_t* const rows[kBlockRows], int w,
                                                     bool premultiply, bool* opaque) {
    // Within each 128-bit half (four pixels): the red and green samples, or
    // the blue and alpha ones, as 16-bit lanes in pixel order.
    const __m256i redGreen =
        _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1, 0, -1, 4, -1, 8,
                         -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1);
    const __m256i blueAlpha =
        _mm256_setr_epi8(2, -1, 6, -1, 10, -1, 14, -1, 3, -1, 7, -1, 11, -1, 15, -1, 2, -1, 6, -1,
                         10, -1, 14, -1, 3, -1, 7, -1, 11, -1, 15, -1);
    const __m256i alphaBytes = _mm256_set1_epi32(static_cast<int32_t>(0xff000000u));
    __m256i all = alphaBytes;
    int32_t* const dst[4] = {ByPair(0), ByPair(1), ByPair(2), ByPair(3)};
    int x0 = 0;
    for (; x0 + 8 <= w; x0 += 8) {
      __m256i rg[kBlockRows], ba[kBlockRows];
      for (int r = 0; r < kBlockRows; ++r) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + 4 * x0));
        all = _mm256_and_si256(all, v);
        // [r of pixels 0-7 by pairs | g of pixels 0-7 by pairs], and b, a.
        rg[r] = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, redGreen), 0xD8);
        ba[r] = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, blueAlpha), 0xD8);
      }
      Transpose8x8(rg);
      Transpose8x8(ba);
      const size_t q0 = static_cast<size_t>(x0 / 2);
      for (int i = 0; i < 4; ++i) {
        const size_t at = (q0 + static_cast<size_t>(i)) * kBlockRows;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[0] + at), rg[i]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[1] + at), rg[4 + i]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[2] + at), ba[i]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[3] + at), ba[4 + i]);
      }
    }
    bool allOpaque = _mm256_testc_si256(all, alphaBytes);
    // The last pixels a pair at a time; the second half of a last pair that
    // has no pixel is 0.
    for (int r = 0; r < kBlockRows; ++r) {
      for (int x = x0; x < w; x += 2) {
        const uint8_t* px = rows[r] + 4 * x;
        const bool second = x + 1 < w;
        const size_t at = static_cast<size_t>(x / 2) * kBlockRows + static_cast<size_t>(r);
        for (int c = 0; c < 4; ++c) {
          dst[c][at] = px[c] | (second ? px[4 + c] : 0) << 16;
        }
        allOpaque &= px[3] == 255 && (!second || px[7] == 255);
      }
    }
    *opaque = allOpaque;
    return allOpaque || !premultiply;
  }

  // Lays channels [0, channels) out by pairs: word q x 8 + r of channel c is
  // samples 2q and 2q + 1 of row r, as the row's plane holds them.
  __attribute__((target("avx2"))) void ToPairs(int channels) {
    for (int c = 0; c < channels; ++c) {
      int32_t* dst = ByPair(c);
      for (size_t q0 = 0; q0 < pairs_; q0 += 8) {
        __m256i r[8];
        for (int k = 0; k < kBlockRows; ++k) {
          const int16_t* src = Planes(k) + static_cast<size_t>(c) * stride_ + 2 * q0;
          r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        }
        Transpose8x8(r);
        for (int i = 0; i < 8; ++i) {
          _mm256_storeu_si256(
              reinterpret_cast<__m256i*>(dst + (q0 + static_cast<size_t>(i)) * kBlockRows), r[i]);
        }
      }
    }
  }

 private:
  size_t channelStart(int c) const { return static_cast<size_t>(c) * pairs_ * kBlockRows; }

  size_t stride_;  // 16-bit samples from one plane of a row to the next
  size_t pairs_;   // pairs of samples per row, a multiple of 8
  std::vector<int16_t> planes_;
  std::vector<int32_t> byPair_;
};

// floor(n / d) in every 32-bit lane, n < 2^31, as Divisor::Of.
__attribute__((target("avx2"), always_inline)) inline __m256i DivideLanes(__m256i n,
                                                                          const Divisor& d) {
  const __m256i m = _mm256_set1_epi64x(static_cast<int64_t>(d.magic));
  const __m128i sh = _mm_cvtsi32_si128(d.shift);
  const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, m), sh);
  const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), sh);
  return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

// sum[c] += the n pairs of weights w times the samples by pairs of channel
// c from p[c], each pair's weights taken once for all channels.
template <int C>
__attribute__((target("avx2"), always_inline)) inline void AddPairs(const int32_t* const p[4],
                                                                    const int32_t* w, uint32_t n,
                                                                    __m256i sum[4]) {
  for (uint32_t k = 0; k < n; ++k) {
    const __m256i wk = _mm256_set1_epi32(w[k]);
    for (int c = 0; c < C; ++c) {
      const __m256i px = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(p[c] + static_cast<size_t>(k) * kBlockRows));
      sum[c] = _mm256_add_epi32(sum[c], _mm256_madd_epi16(px, wk));
    }
  }
}

// The 64 outputs of the block's eight rows, from its samples by pairs; an
// opaque block's alpha sums are known without reading the alpha samples.
// Output j of row r goes to word j x 8 + r of `byOutput`.
__attribute__((target("avx2"))) void HorizontalBlockAvx2(const RowBlock& block, bool opaque,
                                                         const PairTaps& pt, const VectorTaps& vt,
                                                         uint32_t* byOutput) {
  // Each 128-bit half holds four rows' r, g, b and a bytes after the packs;
  // this puts each row's four together.
  const __m256i toPixels = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                            4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  for (int j = 0; j < kSide; ++j) {
    __m256i sum[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_set1_epi32(vt.opaqueSum[j])};
    const int32_t* w = pt.weight.data() + pt.begin[j];
    const uint32_t n = pt.begin[j + 1] - pt.begin[j];
    const size_t at = static_cast<size_t>(pt.firstPair[j]) * kBlockRows;
    const int32_t* p[4] = {block.ByPair(0) + at, block.ByPair(1) + at, block.ByPair(2) + at,
                           block.ByPair(3) + at};
    if (opaque) {
      AddPairs<3>(p, w, n, sum);
    } else {
      sum[3] = _mm256_setzero_si256();
      AddPairs<4>(p, w, n, sum);
    }
    __m256i q[4];
    for (int c = 0; c < 4; ++c) q[c] = DivideLanes(sum[c], vt.divisor[j]);
    // Clamped to 255 by the saturating packs (the quotients are not negative).
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(byOutput + static_cast<size_t>(j) * kBlockRows),
                        _mm256_shuffle_epi8(bytes, toPixels));
  }
}

// Row r of the block's outputs from word j x 8 + r of `byOutput`.
__attribute__((target("avx2"))) void RowsFromOutputs(const uint32_t* byOutput,
                                                     uint8_t (*rows)[kSide * 4]) {
  for (int j0 = 0; j0 < kSide; j0 += 8) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(byOutput + static_cast<size_t>(j0 + i) * kBlockRows));
    }
    Transpose8x8(r);
    for (int k = 0; k < kBlockRows; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[k] + 4 * j0), r[k]);
    }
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
  const PixelFormat f = pic.format();
  const size_t bpp = Image::BytesPerPixel(f);
  // Cut pixels of the other layouts are converted one at a time first, as AtN8
  // reads them; NRGBA8 and premultiplied RGBA8 rows are read in place.
  const bool convert = !own_rgba8 && f != PixelFormat::kNRGBA8;
  std::vector<uint8_t> converted(convert ? static_cast<size_t>(w) * 4 : 0);
  auto source = [&](int y) {
    const uint8_t* s = pic.Row(area.y0 + y) + static_cast<size_t>(area.x0 - pic.bounds().x0) * bpp;
    if (!convert) return s;
    uint8_t* d = converted.data();
    for (int i = 0; i < w; ++i, s += bpp, d += 4) {
      const NRGBA8 n = f == PixelFormat::kNRGBA16 ? N8FromNRGBA16(s) : N8FromRGBA8(s);
      d[0] = n.r, d[1] = n.g, d[2] = n.b, d[3] = n.a;
    }
    return static_cast<const uint8_t*>(converted.data());
  };
#ifdef VEXO_RESIZE_AVX2
  if (wider && HasAvx2()) {
    const PairTaps pt = MakePairTaps(taps);
    RowBlock block(w);
    std::vector<uint32_t> byOutput(static_cast<size_t>(kSide) * kBlockRows);
    return ResampleRowBlocks<uint8_t, kBlockRows>(
        area.Height(), false, SquareForm::kRGBA8, [&](int y0, int n, uint8_t(*rows)[kSide * 4]) {
          // The rows of a last short block past the area repeat its last row
          // or keep what they held; their outputs are not used.
          bool opaque = true;
          const uint8_t* in[kBlockRows];
          for (int r = 0; r < kBlockRows; ++r) {
            in[r] = convert ? nullptr : source(y0 + std::min(r, n - 1));
          }
          if (convert || !block.PairsFromRows(in, w, !own_rgba8, &opaque)) {
            opaque = true;
            for (int r = 0; r < n; ++r) {
              opaque &=
                  SpreadRowAvx2(source(y0 + r), w, !own_rgba8, block.Planes(r), block.stride());
            }
            block.ToPairs(opaque ? 3 : 4);
          }
          HorizontalBlockAvx2(block, opaque, pt, vt, byOutput.data());
          RowsFromOutputs(byOutput.data(), rows);
        });
  }
#else
  (void)wider;
#endif
  const size_t stride = PlaneStride(w);
  std::vector<int16_t> planes(stride * 4, 0);
  return ResampleRows<uint8_t>(area.Height(), false, SquareForm::kRGBA8, [&](int y, uint8_t* out) {
    const uint8_t* s = source(y);
    if (SpreadRow(s, w, !own_rgba8, planes.data(), stride)) {
      HorizontalPassVector<3>(planes.data(), stride, vt, out);
    } else {
      HorizontalPassVector<4>(planes.data(), stride, vt, out);
    }
  });
}

}  // namespace vexo::hashing::phash::internal

#endif  // __SSE2__
