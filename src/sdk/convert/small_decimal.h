// SmallDecimal: the common case of Decimal, a coefficient that fits in 64
// bits, with the operations tag conversion uses and the very same results,
// without the general type's 128-bit and arbitrary-precision bookkeeping.
//
// Sensor readings, configured bounds and their sums, products and 16-place
// quotients nearly always fit. When the exact result of an operation does
// not, the operation throws SmallDecimal::Overflow and the caller redoes the
// whole computation with Decimal; an exception keeps the arithmetic written
// once for both types, and is never thrown for ordinary samples.
//
// Every operation gives a value equal to what Decimal gives for the same
// operands (the representation may differ: 1.50 and 1.5); ToDouble is then
// the same double. Pure value type; callable from any thread.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

#include "sdk/convert/decimal.h"

namespace rowcast::convert {

class SmallDecimal {
 public:
  // The exact result does not fit; redo with Decimal.
  struct Overflow {};

  // Zero.
  constexpr SmallDecimal() = default;
  constexpr SmallDecimal(std::int64_t coefficient, std::int64_t exponent) : coef_(coefficient), exp_(exponent) {}

  static SmallDecimal FromInt(std::int64_t v) { return {v, 0}; }
  // From 2^63 on the coefficient does not fit: Overflow.
  static SmallDecimal FromUint(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Overflow{};
    return {static_cast<std::int64_t>(v), 0};
  }
  static SmallDecimal FromParts(std::int64_t coefficient, std::int64_t exponent) { return {coefficient, exponent}; }
  // The shortest decimal of `v`, as Decimal::FromDouble; nothing for NaN and infinities.
  static std::optional<SmallDecimal> FromDouble(double v) { return From(v); }
  static std::optional<SmallDecimal> FromFloat(float v) { return From(v); }

  friend SmallDecimal operator+(const SmallDecimal& a, const SmallDecimal& b);
  friend SmallDecimal operator-(const SmallDecimal& a, const SmallDecimal& b);
  friend SmallDecimal operator*(const SmallDecimal& a, const SmallDecimal& b);
  friend std::strong_ordering operator<=>(const SmallDecimal& a, const SmallDecimal& b);
  friend bool operator==(const SmallDecimal& a, const SmallDecimal& b) { return (a <=> b) == 0; }
  // As Div16 of Decimal: rounded to 16 places, ties away from zero; zero for a zero divisor.
  friend SmallDecimal Div16(const SmallDecimal& a, const SmallDecimal& b);

  SmallDecimal RoundTo(std::int32_t places) const;
  double ToDouble() const;
  int Sign() const { return (coef_ > 0) - (coef_ < 0); }
  bool IsZero() const { return coef_ == 0; }

  Decimal ToDecimal() const { return Decimal::FromParts(coef_, exp_); }

 private:
  template <class F>
  static std::optional<SmallDecimal> From(F v) {
    if (!std::isfinite(v)) return std::nullopt;
    ShortestForm s = ShortestOf(v);
    return SmallDecimal(s.coefficient, s.exponent);
  }

  // |c| as an unsigned number (also for the most negative coefficient).
  static std::uint64_t Magnitude(std::int64_t c) {
    return c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  }
  // The coefficients of a and b at the smaller of their exponents.
  static void Align(const SmallDecimal& a, const SmallDecimal& b, std::int64_t& x, std::int64_t& y, std::int64_t& e);
  // c × 10^k for 0 ≤ k.
  static std::int64_t ScaledUp(std::int64_t c, std::int64_t k);

  // 10^19 > 2^63: no 64-bit coefficient other than zero scales by it.
  static constexpr std::int64_t kMaxPow10 = 19;

  std::int64_t coef_ = 0;
  std::int64_t exp_ = 0;
};

inline std::int64_t SmallDecimal::ScaledUp(std::int64_t c, std::int64_t k) {
  if (c == 0) return 0;
  std::int64_t out;
  if (k >= kMaxPow10 ||
      __builtin_mul_overflow(c, static_cast<std::int64_t>(kPow10[k]), &out)) {
    throw Overflow{};
  }
  return out;
}

inline void SmallDecimal::Align(const SmallDecimal& a, const SmallDecimal& b, std::int64_t& x, std::int64_t& y,
                                std::int64_t& e) {
  e = a.exp_ < b.exp_ ? a.exp_ : b.exp_;
  x = a.exp_ == e ? a.coef_ : ScaledUp(a.coef_, a.exp_ - e);
  y = b.exp_ == e ? b.coef_ : ScaledUp(b.coef_, b.exp_ - e);
}

inline SmallDecimal operator+(const SmallDecimal& a, const SmallDecimal& b) {
  if (a.coef_ == 0) return b;
  if (b.coef_ == 0) return a;
  std::int64_t x, y, e, sum;
  SmallDecimal::Align(a, b, x, y, e);
  if (__builtin_add_overflow(x, y, &sum)) throw SmallDecimal::Overflow{};
  return {sum, e};
}

inline SmallDecimal operator-(const SmallDecimal& a, const SmallDecimal& b) {
  if (b.coef_ == 0) return a;
  std::int64_t x, y, e, difference;
  SmallDecimal::Align(a, b, x, y, e);
  if (__builtin_sub_overflow(x, y, &difference)) throw SmallDecimal::Overflow{};
  return {difference, e};
}

inline SmallDecimal operator*(const SmallDecimal& a, const SmallDecimal& b) {
  std::int64_t product;
  if (__builtin_mul_overflow(a.coef_, b.coef_, &product)) throw SmallDecimal::Overflow{};
  return {product, product == 0 ? 0 : a.exp_ + b.exp_};
}

inline std::strong_ordering operator<=>(const SmallDecimal& a, const SmallDecimal& b) {
  const int sa = a.Sign(), sb = b.Sign();
  if (sa != sb || sa == 0) return sa <=> sb;
  // Same sign, both non-zero. A coefficient below 10^19 in magnitude means
  // that an exponent larger by 19 or more is the larger magnitude.
  const std::int64_t k = a.exp_ - b.exp_;
  if (k >= SmallDecimal::kMaxPow10) return sa <=> 0;
  if (k <= -SmallDecimal::kMaxPow10) return 0 <=> sa;
  const Int128 x = k > 0 ? Int128{a.coef_} * Int128(kPow10[k]) : Int128{a.coef_};
  const Int128 y = k < 0 ? Int128{b.coef_} * Int128(kPow10[-k]) : Int128{b.coef_};
  return x <=> y;
}

inline SmallDecimal Div16(const SmallDecimal& a, const SmallDecimal& b) {
  if (a.coef_ == 0 || b.coef_ == 0) return {};
  // q = n / d = |a| / |b| × 10^16, with n and d integers.
  const std::int64_t shift = a.exp_ - b.exp_ + 16;
  constexpr auto kMaxShift = static_cast<std::int64_t>(kPow10.size()) - 1;
  Uint128 n = SmallDecimal::Magnitude(a.coef_), d = SmallDecimal::Magnitude(b.coef_);
  if (shift > kMaxShift || shift < -kMaxShift ||
      (shift >= 0 ? __builtin_mul_overflow(n, kPow10[shift], &n) : __builtin_mul_overflow(d, kPow10[-shift], &d))) {
    throw SmallDecimal::Overflow{};
  }
  Uint128 q, r;
  if ((n >> 64) == 0 && (d >> 64) == 0) {
    const auto n64 = static_cast<std::uint64_t>(n), d64 = static_cast<std::uint64_t>(d);
    q = n64 / d64;
    r = n64 % d64;
  } else {
    q = n / d;
    r = n % d;
  }
  if (r >= d - r) ++q;  // remainder at least half the divisor: away from zero
  if (q > static_cast<Uint128>(INT64_MAX)) throw SmallDecimal::Overflow{};
  const auto magnitude = static_cast<std::int64_t>(q);
  return {(a.coef_ < 0) != (b.coef_ < 0) ? -magnitude : magnitude, -16};
}

inline SmallDecimal SmallDecimal::RoundTo(std::int32_t places) const {
  const std::int64_t target = -std::int64_t{places};
  if (coef_ == 0 || exp_ >= target) return *this;
  const std::int64_t k = target - exp_;
  // |coef_| < 2^63 < 10^20 / 2: less than half a unit of 10^k from k = 20 on.
  if (k > kMaxPow10) return {};
  const std::uint64_t m = Magnitude(coef_), p = static_cast<std::uint64_t>(kPow10[k]);
  std::uint64_t q = m / p;
  const std::uint64_t r = m % p;
  if (r >= p - r) ++q;
  const auto magnitude = static_cast<std::int64_t>(q);
  return {coef_ < 0 ? -magnitude : magnitude, target};
}

inline double SmallDecimal::ToDouble() const { return DoubleOf(Magnitude(coef_), exp_, coef_ < 0); }

}  // namespace rowcast::convert
