// What the vector code of the hash's steps shares: whether the processor has
// AVX2, and four doubles side by side, loaded and stored where they need not
// be aligned. Each lane does what scalar code would, so results are the same
// to the bit whichever instructions run them.
#pragma once

namespace vexo::hashing::phash {

#if defined(__x86_64__) || defined(__i386__)
// Whether the processor has AVX2, asked once. Steps compile a second copy of
// their loops with __attribute__((target("avx2"))) and take it when this holds.
inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

inline constexpr int kDoubles4 = 4;
using Doubles4 = double __attribute__((vector_size(kDoubles4 * sizeof(double))));

// The same vector where it need not be aligned. A typedef, not an alias:
// clang lowers the alignment of a vector type only in a typedef, and would
// otherwise take loads through it as aligned. Loads and stores go through it
// rather than memcpy, so that the compiler knows they touch doubles only.
typedef double UnalignedDoubles4
    __attribute__((vector_size(kDoubles4 * sizeof(double)), aligned(sizeof(double))));

// Vectors go by reference: passed by value, their layout would depend on the
// instructions the caller was compiled for.
[[gnu::always_inline]] inline void LoadDoubles4(Doubles4& v, const double* p) {
  v = *reinterpret_cast<const UnalignedDoubles4*>(p);
}

[[gnu::always_inline]] inline void StoreDoubles4(double* p, const Doubles4& v) {
  *reinterpret_cast<UnalignedDoubles4*>(p) = v;
}

}  // namespace vexo::hashing::phash
