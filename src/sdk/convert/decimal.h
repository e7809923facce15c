// Decimal: an exact decimal number, coefficient × 10^exponent, with the few
// operations that tag value conversion needs.
//
// Conversions in:  FromDouble / FromFloat give the shortest decimal that reads
//                  back as the same double / float32 (0.1 gives 0.1, not
//                  0.1000000000000000055...); FromInt is exact.
// Arithmetic:      +, -, * and comparison are exact.
//                  Div16(a, b) is a ÷ b rounded to 16 decimal places, ties away
//                  from zero. RoundTo(n) rounds to n decimal places, ties away
//                  from zero; a negative n rounds to a multiple of 10^-n.
// Conversion out:  ToDouble gives the nearest double (ties to even), an
//                  infinity beyond the double range.
//
// The coefficient is kept in a 128-bit integer while it stays below 10^38 in
// magnitude, which covers the sums of doubles of ordinary size; an operation
// whose result would not fit continues with an arbitrary-precision (GMP)
// coefficient, so no result is ever rounded or truncated by the representation.
// Equal values may be stored differently (1.50 and 1.5); operator== compares
// values.
//
// A Decimal is an immutable value; copies share a big coefficient, so a const
// Decimal may be read from any thread.
#pragma once

#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rowcast::convert {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

// 10^0 … 10^38: every power of ten below 2^128.
inline constexpr std::array<Uint128, 39> kPow10 = [] {
  std::array<Uint128, 39> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// The arbitrary-precision coefficient (defined where GMP is used).
struct BigCoefficient;

class Decimal {
 public:
  // Zero.
  Decimal() = default;

  static Decimal FromInt(std::int64_t v);
  static Decimal FromUint(std::uint64_t v);
  // coefficient × 10^exponent.
  static Decimal FromParts(std::int64_t coefficient, std::int64_t exponent);
  // The shortest decimal of `v`; nothing for NaN and infinities.
  static std::optional<Decimal> FromDouble(double v);
  static std::optional<Decimal> FromFloat(float v);
  // Plain decimal text with an optional exponent: "-12.5", "0.6666666666666667",
  // "1e-7" (exponent within ±10000). Nothing when the text is not such a number.
  static std::optional<Decimal> Parse(std::string_view text);

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

  // Rounded to `places` decimal places, ties away from zero.
  Decimal RoundTo(std::int32_t places) const;
  // Nearest double, ties to even; ±infinity beyond the range, ±0 below it.
  double ToDouble() const;
  // -1, 0 or 1.
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }
  // The value as plain text without exponent and without trailing fraction
  // zeros: "66.66666666666667", "-1240", "0".
  std::string ToString() const;

 private:
  friend struct DecimalOps;

  Decimal(Int128 coefficient, std::int64_t exponent) : coef_(coefficient), exp_(exponent) {}

  // The value is coef_ × 10^exp_, or big_ × 10^exp_ when big_ is set (only
  // when the coefficient is at least 10^38 in magnitude).
  Int128 coef_ = 0;
  std::shared_ptr<const BigCoefficient> big_;
  std::int64_t exp_ = 0;
};

// The shortest decimal of a finite double or float32 as coefficient ×
// 10^exponent; the coefficient has at most 17 digits. FromDouble and
// FromFloat are made of it.
struct ShortestForm {
  std::int64_t coefficient;
  std::int64_t exponent;
};
ShortestForm ShortestOf(float v);
// ShortestOf for the doubles that are not integers below 2^53.
ShortestForm ShortestOfNonInteger(double v);
// Integers, the usual configured bounds, are settled inline.
inline ShortestForm ShortestOf(double v) {
  if (std::fabs(v) < 9007199254740992.0 && v == static_cast<double>(static_cast<std::int64_t>(v))) {
    return {static_cast<std::int64_t>(v), 0};
  }
  return ShortestOfNonInteger(v);
}

namespace internal {
// DoubleOf for the cases that one rounding does not settle.
double DoubleOfDigits(std::uint64_t magnitude, std::int64_t exponent, bool negative);
}  // namespace internal

// The nearest double of magnitude × 10^exponent, negated when `negative`:
// what Decimal::ToDouble gives for that value. Inline, as tag conversion
// needs it for every value it publishes.
inline double DoubleOf(std::uint64_t magnitude, std::int64_t exponent, bool negative) {
  if (magnitude == 0) return 0.0;
  // Trailing zeros only make the coefficient larger than it needs to be
  // (products and quotients carry some).
  while (exponent < 0 && magnitude % 10 == 0) {
    magnitude /= 10;
    ++exponent;
  }
  if (magnitude <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    // Both operands are exact doubles, so one rounding gives the nearest double.
    static constexpr double kPow10Double[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double x = static_cast<double>(magnitude);
    x = exponent >= 0 ? x * kPow10Double[exponent] : x / kPow10Double[-exponent];
    return negative ? -x : x;
  }
  return internal::DoubleOfDigits(magnitude, exponent, negative);
}

// a ÷ b rounded to 16 decimal places, ties away from zero. A zero divisor
// gives zero; callers check for it, as there is no meaningful quotient.
Decimal Div16(const Decimal& a, const Decimal& b);

// The same operations computed on GMP coefficients only, whatever the size of
// the operands. The fast 128-bit path must agree with them on every input;
// tests compare the two.
namespace internal {
Decimal AddBig(const Decimal& a, const Decimal& b);
Decimal SubBig(const Decimal& a, const Decimal& b);
Decimal MulBig(const Decimal& a, const Decimal& b);
Decimal Div16Big(const Decimal& a, const Decimal& b);
Decimal RoundToBig(const Decimal& a, std::int32_t places);
int CompareBig(const Decimal& a, const Decimal& b);
double ToDoubleBig(const Decimal& a);
// Whether `a` holds a GMP coefficient.
bool IsBig(const Decimal& a);
// coefficient × 10^exponent, from the coefficient's decimal digits (any length, optional '-').
Decimal FromParts(std::string_view coefficient, std::int64_t exponent);
}  // namespace internal

}  // namespace rowcast::convert
