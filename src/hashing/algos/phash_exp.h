// An exponential that gives the same bits on every platform.
#pragma once

namespace vexo::hashing::phash {

// exp(x) from basic IEEE operations only, so that it gives the same bits on
// every platform (the libm exp may differ in the last place). Under one unit
// in the last place; NaN for NaN, infinity above the overflow limit, 0 below
// the underflow limit.
double PortableExp(double x);

}  // namespace vexo::hashing::phash
