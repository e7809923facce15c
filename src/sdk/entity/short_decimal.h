// ShortDecimal: the shortest decimal form of a double that has only a few
// fraction digits (1.234, 0.1, 9.5), found with a handful of multiplications
// instead of the general shortest-digits algorithm.
//
// Sensor readings and configured bounds are mostly such numbers, and both the
// JSON form of published values and the exact decimal arithmetic of tag
// conversion need their shortest decimal on every sample. Callers fall back
// to the general algorithm (std::to_chars) when this finds nothing.
//
// Pure function; callable from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace rowcast::entity {

// v = coefficient × 10^-fraction_digits, with fraction_digits in 1..8 and no
// shorter decimal reading back as v.
struct ShortDecimal {
  std::int64_t coefficient;
  int fraction_digits;
};

// Why it is exact: for |v × 10^k| < 2^50 both the rounding error of the
// product and the distance of the shortest decimal from v are below 1/8 of a
// unit at scale k, so rounding the product gives the shortest decimal's
// coefficient at its own scale, where the exactly rounded quotient n / 10^k
// reads back as v; at smaller scales nothing reads back, or it would be
// shorter. The first k that reads back is therefore the shortest form.
// Nothing for integral values, non-finite values and longer fractions.
inline std::optional<ShortDecimal> FindShortDecimal(double v) {
  static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  // Adding and removing 1.5 × 2^52 rounds a magnitude below 2^51 to the
  // nearest integer in two additions, without a library call.
  constexpr double kRound = 6755399441055744.0;
  for (int k = 1; k <= 8; ++k) {
    double scaled = v * kScale[k];
    if (!(std::fabs(scaled) < kLimit)) return std::nullopt;  // also NaN and infinities
    if (k == 1 && v == (v + kRound) - kRound) return std::nullopt;  // integral: no fraction digits
    double n = (scaled + kRound) - kRound;
    if (n / kScale[k] == v) return ShortDecimal{static_cast<std::int64_t>(n), k};
  }
  return std::nullopt;
}

}  // namespace rowcast::entity
