// What the scalar and the vector passes of the resampling share: the taps as
// the inner loops read them, the premultiplication table, the conversions of
// single pixels of the other layouts, and the vertical pass.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "hashing/algos/phash_square.h"
#include "hashing/imageio/image.h"

namespace vexo::hashing::phash::internal {

using imageio::Image;
using imageio::NRGBA8;
using imageio::Rect;
using imageio::RGBA64;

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
// Made once per thread for each of the last few lengths asked for: the
// pictures of a batch mostly share their sizes.
std::shared_ptr<const Taps> CompactTaps(int src_len, bool sixteen_bit);

// Whether sums of weight x sample stay within 31 bits.
inline bool Fits31(const Taps& t, int64_t max_sample) {
  return t.max_sum * max_sample <= std::numeric_limits<int32_t>::max();
}

template <typename Acc>
Acc Divide(Acc acc, int64_t sum, Acc max_sample) {
  if (sum == 0) return 0;  // a tent kernel always has a positive tap
  return std::clamp<Acc>(acc / static_cast<Acc>(sum), 0, max_sample);
}

// Division of sums below 2^31 by a divisor d below 2^24 as a multiplication,
// several times cheaper than dividing: for 0 <= n < 2^31 and
// l = ceil(log2 d), m = floor(2^(31 + l) / d) + 1 gives
// 2^(31 + l) < m d <= 2^(31 + l) + 2^l, and with that
// floor(n / d) = floor(n m / 2^(31 + l)) (Granlund and Montgomery, 1994).
// The shift stays below 64 and n m < 2^31 (2^32 + 1) < 2^64. As
// d > 2^(l - 1), m is below 2^32, so it fits the 32-bit operand of a vector
// multiply. A zero d gets m = 0, so every quotient is 0, as Divide gives.
struct Divisor {
  uint64_t magic = 0;
  int shift = 31;

  Divisor() = default;
  explicit Divisor(uint32_t d) {
    int l = 0;
    while (d > (uint32_t{1} << l)) ++l;
    shift = 31 + l;
    magic = d == 0 ? 0 : (uint64_t{1} << shift) / d + 1;
  }
  // n / d for 0 <= n < 2^31.
  uint32_t Of(uint32_t n) const { return static_cast<uint32_t>(n * magic >> shift); }
};

// c x a / 255, truncated, for every 8-bit colour and alpha; a table lookup
// is cheaper than the arithmetic over a row of many thousand pixels.
inline constexpr auto kPremultiply = [] {
  std::array<std::array<uint8_t, 256>, 256> t{};
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) t[a][c] = static_cast<uint8_t>(c * a / 255);
  }
  return t;
}();

// A pixel of an NRGBA16 or RGBA8 picture as non-premultiplied 8-bit RGBA,
// as AtN8 gives it.
inline NRGBA8 N8FromNRGBA16(const uint8_t* s) {
  uint16_t c[4];
  std::memcpy(c, s, sizeof c);
  return imageio::UnpremultiplyTo8(imageio::PremultiplyN16(c[0], c[1], c[2], c[3]));
}

inline NRGBA8 N8FromRGBA8(const uint8_t* s) {
  return imageio::UnpremultiplyTo8(
      RGBA64{s[0] * 0x101u, s[1] * 0x101u, s[2] * 0x101u, s[3] * 0x101u});
}

// acc[c] += w x row[c] for the kSide x 4 samples of a resampled 8-bit row,
// with AVX2 where the processor has it; the caller keeps the sums within 31
// bits.
void AddWeightedRow8(int32_t* acc, int32_t w, const uint8_t* row);

// The vertical pass, fed one horizontally resampled row (64 pixels) at a time
// as the source rows come, so that no intermediate picture of the source's
// height is kept: each row is added at once to the outputs whose taps reach
// it. Integer sums make the order of additions irrelevant.
template <typename Acc>
class VerticalPass {
 public:
  static constexpr int kRow = kSide * 4;

  explicit VerticalPass(const Taps& taps)
      : taps_(taps),
        acc_(static_cast<size_t>(kSide) * kRow, 0),
        sortedFirsts_(std::is_sorted(taps.first.begin(), taps.first.end())) {}

  // Rows come in order of y, and an output whose taps end above a row is
  // done with, so the look starts at the first output not yet done. It ends
  // at the first output whose taps start below the row when the first taps
  // rise with the output, as a tent kernel's do.
  template <typename T>
  void Add(int y, const T* row) {
    if (y < lastY_) firstLive_ = 0;  // out of order: look from the top again
    lastY_ = y;
    while (firstLive_ < kSide &&
           int64_t{y} >= int64_t{taps_.first[firstLive_]} + runLength(firstLive_)) {
      ++firstLive_;
    }
    for (int i = firstLive_; i < kSide && (taps_.first[i] <= y || !sortedFirsts_); ++i) {
      const int k = y - taps_.first[i];
      if (static_cast<uint32_t>(k) >= runLength(i)) continue;
      const Acc w = taps_.weight[taps_.begin[i] + static_cast<uint32_t>(k)];
      Acc* acc = &acc_[static_cast<size_t>(i) * kRow];
      if constexpr (std::is_same_v<Acc, int32_t> && std::is_same_v<T, uint8_t>) {
        AddWeightedRow8(acc, w, row);
      } else {
        for (int c = 0; c < kRow; ++c) acc[c] += w * row[c];
      }
    }
  }

  void Finish(Acc max_sample, Square& out) const {
    for (int i = 0; i < kSide; ++i) {
      const Acc* acc = &acc_[static_cast<size_t>(i) * kRow];
      uint16_t* px = &out.px[static_cast<size_t>(i) * kRow];
      if constexpr (std::is_same_v<Acc, int32_t>) {
        // 32-bit sums are of weights and samples that are not negative, and
        // below 2^31, so the divisor's multiplication stands in for Divide.
        const Divisor d(static_cast<uint32_t>(taps_.sum[i]));
        const uint32_t max = static_cast<uint32_t>(max_sample);
        for (int c = 0; c < kRow; ++c) {
          px[c] = static_cast<uint16_t>(std::min(d.Of(static_cast<uint32_t>(acc[c])), max));
        }
      } else {
        for (int c = 0; c < kRow; ++c) {
          px[c] = static_cast<uint16_t>(Divide<Acc>(acc[c], taps_.sum[i], max_sample));
        }
      }
    }
  }

 private:
  uint32_t runLength(int i) const { return taps_.begin[i + 1] - taps_.begin[i]; }

  const Taps& taps_;
  std::vector<Acc> acc_;
  const bool sortedFirsts_;
  int firstLive_ = 0;
  int lastY_ = -1;
};

// Runs the horizontal pass over every source row of an area of height h,
// kBlock rows at a time: `block_fn(y0, n, rows)` fills rows[0, n) with the
// results for source rows [y0, y0 + n), which go on to the vertical pass.
template <typename T, int kBlock, typename BlockFn>
Square ResampleRowBlocks(int h, bool sixteen_bit, SquareForm form, BlockFn block_fn) {
  const std::shared_ptr<const Taps> shared = CompactTaps(h, sixteen_bit);
  const Taps& taps = *shared;
  const int64_t max_sample = sixteen_bit ? 65535 : 255;
  Square out;
  out.form = form;
  auto run = [&](auto& pass, auto max) {
    T rows[kBlock][kSide * 4];
    for (int y0 = 0; y0 < h; y0 += kBlock) {
      const int n = std::min(kBlock, h - y0);
      block_fn(y0, n, rows);
      for (int r = 0; r < n; ++r) pass.Add(y0 + r, rows[r]);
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

// The same one row at a time: `row_fn(y, out)` is the horizontal pass of
// source row y.
template <typename T, typename RowFn>
Square ResampleRows(int h, bool sixteen_bit, SquareForm form, RowFn row_fn) {
  return ResampleRowBlocks<T, 1>(h, sixteen_bit, form,
                                 [&](int y0, int, T(*rows)[kSide * 4]) { row_fn(y0, rows[0]); });
}

#if defined(__SSE2__)
// Whether the vector pass gives the scalar pass's sums: every merged weight
// fits a signed 16-bit lane (edge weights merge many taps and outgrow it on
// sources some 64000 samples wide) and no sum needs more than 31 bits.
bool VectorTapsFit(const Taps& t);

// Resample8 with the vector pass; `taps` must pass VectorTapsFit. With
// `wider`, AVX2 is used where the processor has it.
Square Resample8Vector(const Image& pic, Rect area, const Taps& taps, bool own_rgba8, bool wider);
#endif

}  // namespace vexo::hashing::phash::internal
