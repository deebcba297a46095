#include "hashing/algos/phash_exp.h"

#include <cmath>
#include <limits>

namespace vexo::hashing::phash {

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

}  // namespace vexo::hashing::phash
