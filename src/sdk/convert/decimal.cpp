/*
 * Computes exact decimal arithmetic on two parallel paths, a fast one on 128-bit integers and a
 * general one on GMP integers, and converts to and from doubles and text. The public operators and
 * methods forward to DecimalOps, whose fast versions try the 128-bit path and hand the untouched
 * operands to the matching GMP version when an intermediate or the result would not fit. GMP
 * results pass through Big, which turns them back into 128-bit coefficients where possible, so a
 * big coefficient exists just for magnitudes from 10^38 on. The functions under internal run the
 * GMP path directly.
 */
#include "sdk/convert/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <gmpxx.h>
#include <limits>
#include <optional>

#include "sdk/entity/short_decimal.h"

namespace rowcast::convert {

// Defined here so that the header can hold it through a shared_ptr without including the GMP
// headers.
struct BigCoefficient {
  mpz_class v;
};

namespace {

constexpr int kSmallDigits = 38;
// Ties the table to the limit: an index checked against kSmallDigits is then within kPow10.
static_assert(kPow10.size() == kSmallDigits + 1);

// A 128-bit coefficient stays below 10^38 in magnitude: every value then has
// at most 38 digits, and scaling checks are plain comparisons with powers of ten.
constexpr Uint128 kSmallLimit = kPow10[kSmallDigits];

// Negates in unsigned arithmetic, which stays defined for the most negative value too.
Uint128 Magnitude(Int128 c) { return c < 0 ? Uint128(0) - Uint128(c) : Uint128(c); }
// The magnitude must be below 2^127; callers ensure it by testing against 10^38 first.
Int128 WithSign(Uint128 m, bool negative) { return negative ? -Int128(m) : Int128(m); }

// c × 10^k when that stays below the small limit.
bool ScaleUp(Int128& c, std::int64_t k) {
  // Needs k ≥ 0. The test on k comes first because it guards the table index. Comparing with
  // 10^(38-k) finds the overflow before multiplying: 15 × 10^37 fails, as 15 ≥ 10^1. On failure c
  // keeps its value.
  if (k > kSmallDigits || Magnitude(c) >= kPow10[kSmallDigits - k]) return false;
  c *= Int128(kPow10[k]);
  return true;
}

mpz_class ToMpz(Int128 c) {
  // Fed in two 64-bit halves, because mpz_class has no constructor from a 128-bit integer.
  Uint128 m = Magnitude(c);
  mpz_class v(static_cast<unsigned long>(m >> 64));
  v <<= 64;
  v += static_cast<unsigned long>(m);
  if (c < 0) v = -v;
  return v;
}

std::optional<Int128> ToSmall(const mpz_class& v) {
  // 10^38 is below 2^127, so nothing that fits is turned away here. At most 127 bits means at most
  // two limbs, and mpz_getlimbn gives 0 for a limb that does not exist, so one-limb values need no
  // special case. Limbs hold the magnitude; the sign is read separately.
  if (mpz_sizeinbase(v.get_mpz_t(), 2) > 127) return std::nullopt;
  Uint128 m = (Uint128(mpz_getlimbn(v.get_mpz_t(), 1)) << 64) | mpz_getlimbn(v.get_mpz_t(), 0);
  if (m >= kSmallLimit) return std::nullopt;
  return WithSign(m, sgn(v) < 0);
}

mpz_class Pow10Big(std::int64_t k) {
  mpz_class p;
  // Needs k ≥ 0, since a negative k would become a huge unsigned exponent. Callers ensure it by
  // subtracting the smaller exponent or testing the sign first.
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(k));
  return p;
}

std::string Digits(Uint128 m) {
  // The largest power of ten in 64 bits, so that the digit loops run on 64-bit numbers.
  constexpr std::uint64_t k1e19 = 10'000'000'000'000'000'000u;
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  while (m >= k1e19) {
    auto chunk = static_cast<std::uint64_t>(m % k1e19);
    m /= k1e19;
    // Writes all 19 digits of the chunk, zeros included, as more digits stand before it: 10^19 + 5
    // gives a chunk of 5, padded with 18 zeros, and then the leading 1.
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  auto rest = static_cast<std::uint64_t>(m);
  // Runs at least once, so that zero gives "0".
  do {
    *--p = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  return std::string(p, end);
}

// The nearest double of digits × 10^exp (digits without sign).
double NearestDouble(const std::string& digits, std::int64_t exp, bool negative) {
  // Builds text such as "123e-5" and leaves the rounding to from_chars, which rounds correctly and
  // ignores the locale.
  std::string text = digits;
  text += 'e';
  text += std::to_string(exp);
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinity when large, zero when tiny.
    bool large = static_cast<std::int64_t>(digits.size()) - 1 + exp > 0;
    // from_chars leaves v unchanged here and does not tell which end was passed, so the power of
    // ten of the leading digit decides: "5" with exponent 400 gives 400 and infinity, "123" with
    // exponent -400 gives -398 and zero.
    v = large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -v : v;
}

// The shortest round-trip form of a float type, by the general algorithm.
template <class F>
ShortestForm ShortestParts(F v) {
  char buf[48];
  // Without a precision, to_chars writes the fewest digits that read back as v. The argument must
  // be finite, as the loop below takes the characters for digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::int64_t coef = 0;
  int digits = 0;
  const char* p = buf;
  bool negative = *p == '-';
  if (negative) ++p;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p == '.') continue;
    coef = coef * 10 + (*p - '0');
    ++digits;
  }
  int exp10 = 0;
  // from_chars rejects a leading '+', which to_chars writes for exponents from zero on.
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp10);
  // The text has one digit before the point, so the others lower the exponent: 1.5e-01 gives
  // coefficient 15 and exponent -1 - 1 = -2.
  return {negative ? -coef : coef, std::int64_t{exp10} - (digits - 1)};
}

// q = n / d and r = n % d, in 64-bit arithmetic when both fit.
void DivMod(Uint128 n, Uint128 d, Uint128& q, Uint128& r) {
  // The divisor must not be zero.
  if ((n >> 64) == 0 && (d >> 64) == 0) {
    auto n64 = static_cast<std::uint64_t>(n), d64 = static_cast<std::uint64_t>(d);
    q = n64 / d64;
    r = n64 - static_cast<std::uint64_t>(q) * d64;
    return;
  }
  q = n / d;
  r = n - q * d;
}

}  // namespace

// Both paths of every operation; a friend of Decimal.
struct DecimalOps {
  // Zero drops its exponent, so that a zero result never forces later alignment to a distant power
  // of ten. The coefficient must be below 10^38 in magnitude.
  static Decimal Small(Int128 c, std::int64_t e) { return c == 0 ? Decimal() : Decimal(c, e); }

  static Decimal Big(mpz_class v, std::int64_t e) {
    if (sgn(v) == 0) return Decimal();
    // Keeps the rule that big_ is set just for coefficients that do not fit, and lets later
    // operations return to the fast path.
    if (auto small = ToSmall(v)) return Decimal(*small, e);
    Decimal d;
    d.big_ = std::make_shared<const BigCoefficient>(BigCoefficient{std::move(v)});
    d.exp_ = e;
    return d;
  }

  static mpz_class Coef(const Decimal& d) { return d.big_ ? d.big_->v : ToMpz(d.coef_); }
  static bool IsBig(const Decimal& d) { return d.big_ != nullptr; }
  static std::int64_t Exp(const Decimal& d) { return d.exp_; }
  static Int128 SmallCoef(const Decimal& d) { return d.coef_; }

  // ---- GMP path

  static Decimal AddBig(const Decimal& a, const Decimal& b) {
    // At the smaller exponent both factors are whole powers of ten, so aligning is exact: 1.5 +
    // 0.25 becomes 150 + 25 at exponent -2.
    std::int64_t e = std::min(a.exp_, b.exp_);
    mpz_class x = Coef(a) * Pow10Big(a.exp_ - e);
    mpz_class y = Coef(b) * Pow10Big(b.exp_ - e);
    return Big(x + y, e);
  }

  static Decimal NegateBig(const Decimal& a) { return Big(-Coef(a), a.exp_); }

  static Decimal MulBig(const Decimal& a, const Decimal& b) { return Big(Coef(a) * Coef(b), a.exp_ + b.exp_); }

  static int CompareBig(const Decimal& a, const Decimal& b) {
    std::int64_t e = std::min(a.exp_, b.exp_);
    mpz_class x = Coef(a) * Pow10Big(a.exp_ - e);
    mpz_class y = Coef(b) * Pow10Big(b.exp_ - e);
    int c = cmp(x, y);
    // GMP promises just the sign of cmp, so it is reduced to -1, 0 or 1.
    return (c > 0) - (c < 0);
  }

  static Decimal Div16Big(const Decimal& a, const Decimal& b) {
    if (b.Sign() == 0 || a.Sign() == 0) return Decimal();
    // The quotient is wanted in units of 10^-16, which makes it Coef(a) / Coef(b) × 10^shift. For
    // 2 ÷ 3, n is 2 × 10^16, q is 6666666666666666 and r is 2; twice r reaches 3, so the result is
    // 0.6666666666666667.
    std::int64_t shift = a.exp_ - b.exp_ + 16;
    mpz_class n = Coef(a), d = Coef(b);
    if (shift >= 0) n *= Pow10Big(shift);
    else d *= Pow10Big(-shift);
    mpz_class q, r;
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
    mpz_class twice_r = abs(r) * 2;
    // The direction comes from the operands, because q may be zero and then has no sign.
    if (cmp(twice_r, abs(d)) >= 0) q += sgn(n) * sgn(d);
    return Big(std::move(q), -16);
  }

  static Decimal RoundToBig(const Decimal& a, std::int32_t places) {
    if (a.Sign() == 0) return Decimal();
    std::int64_t target = -std::int64_t{places};
    if (a.exp_ >= target) return a;
    std::int64_t k = target - a.exp_;
    mpz_class c = Coef(a);
    mpz_class m = abs(c);
    // |c| < 10^digits ≤ 10^(k-1): the value is less than half a unit.
    if (k > static_cast<std::int64_t>(mpz_sizeinbase(m.get_mpz_t(), 10))) return Decimal();
    // k is at most the reported digit count here, which bounds the size of this power. In base 10
    // that count may be one too high; such a value goes through the division and still gives zero.
    mpz_class p = Pow10Big(k);
    mpz_class q, r;
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), m.get_mpz_t(), p.get_mpz_t());
    if (cmp(r * 2, p) >= 0) q += 1;
    if (sgn(c) < 0) q = -q;
    return Big(std::move(q), target);
  }

  static double ToDoubleBig(const Decimal& a) {
    if (a.Sign() == 0) return 0.0;
    mpz_class c = Coef(a);
    mpz_class m = abs(c);
    return NearestDouble(m.get_str(10), a.exp_, sgn(c) < 0);
  }

  // ---- 128-bit path, falling back to GMP when a result would not fit

  static Decimal Sub(const Decimal& a, const Decimal& b) { return Add(a, Negate(b)); }

  static Decimal Add(const Decimal& a, const Decimal& b) {
    if (!a.big_ && !b.big_) {
      if (a.coef_ == 0) return b;
      if (b.coef_ == 0) return a;
      Int128 x = a.coef_, y = b.coef_;
      std::int64_t e = std::min(a.exp_, b.exp_);
      // ScaleUp changes the local copies, so AddBig still sees the original operands if one of the
      // calls fails.
      if (ScaleUp(x, a.exp_ - e) && ScaleUp(y, b.exp_ - e)) {
        Int128 sum;
        // Two values below 10^38 can add up to more than 2^127, so the overflow test is needed
        // beside the limit.
        if (!__builtin_add_overflow(x, y, &sum) && Magnitude(sum) < kSmallLimit) return Small(sum, e);
      }
    }
    return AddBig(a, b);
  }

  static Decimal Negate(const Decimal& a) {
    if (!a.big_) return Small(-a.coef_, a.exp_);
    return NegateBig(a);
  }

  static Decimal Mul(const Decimal& a, const Decimal& b) {
    if (!a.big_ && !b.big_) {
      if (a.coef_ == 0 || b.coef_ == 0) return Decimal();
      Uint128 product;
      // Multiplying magnitudes gives one limit to test for both signs.
      if (!__builtin_mul_overflow(Magnitude(a.coef_), Magnitude(b.coef_), &product) && product < kSmallLimit) {
        return Small(WithSign(product, (a.coef_ < 0) != (b.coef_ < 0)), a.exp_ + b.exp_);
      }
    }
    return MulBig(a, b);
  }

  static int Compare(const Decimal& a, const Decimal& b) {
    if (a.big_ || b.big_) return CompareBig(a, b);
    int sa = a.Sign(), sb = b.Sign();
    // Past this point both are non-zero with the same sign, which the shortcuts on a failed
    // ScaleUp rely on.
    if (sa != sb || sa == 0) return (sa > sb) - (sa < sb);
    Int128 x = a.coef_, y = b.coef_;
    if (a.exp_ > b.exp_ && !ScaleUp(x, a.exp_ - b.exp_)) return sa;  // |a| ≥ 10^38 × 10^b.exp_ > |b|
    // Here b has the larger magnitude, so a is the smaller one when both are positive and the
    // larger one when both are negative.
    if (b.exp_ > a.exp_ && !ScaleUp(y, b.exp_ - a.exp_)) return -sa;
    return (x > y) - (x < y);
  }

  static Decimal Div16(const Decimal& a, const Decimal& b) {
    if (b.Sign() == 0 || a.Sign() == 0) return Decimal();
    if (!a.big_ && !b.big_) {
      std::int64_t shift = a.exp_ - b.exp_ + 16;
      Uint128 n = Magnitude(a.coef_), d = Magnitude(b.coef_);
      // The range test on shift runs first and guards the table index. The scaled operand may use
      // all 128 bits, as just the quotient has to stay below 10^38.
      bool fits = shift >= 0 ? shift <= kSmallDigits && !__builtin_mul_overflow(n, kPow10[shift], &n)
                             : -shift <= kSmallDigits && !__builtin_mul_overflow(d, kPow10[-shift], &d);
      if (fits) {
        Uint128 q, r;
        DivMod(n, d, q, r);
        // Written without doubling r, which could overflow 128 bits.
        if (r >= d - r) ++q;  // remainder at least half the divisor: away from zero
        if (q < kSmallLimit) return Small(WithSign(q, (a.coef_ < 0) != (b.coef_ < 0)), -16);
      }
    }
    return Div16Big(a, b);
  }

  static Decimal RoundTo(const Decimal& a, std::int32_t places) {
    if (a.big_) return RoundToBig(a, places);
    std::int64_t target = -std::int64_t{places};
    if (a.coef_ == 0) return Decimal();
    if (a.exp_ >= target) return a;
    std::int64_t k = target - a.exp_;
    if (k > kSmallDigits) return Decimal();  // |coef| < 10^38: less than half of 10^k
    Uint128 m = Magnitude(a.coef_), p = kPow10[k], q, r;
    DivMod(m, p, q, r);
    // For 2.345 at two places, k is 1, q is 234 and r is 5, so q becomes 235. For 1250 at -2
    // places, k is 2, q is 12 and r is 50, giving 13 × 10^2. With k at least 1, q is at most 10^37
    // and needs no limit check.
    if (r >= p - r) ++q;
    return Small(WithSign(q, a.coef_ < 0), target);
  }

  static double ToDouble(const Decimal& a) {
    if (a.big_) return ToDoubleBig(a);
    if (a.coef_ == 0) return 0.0;
    Uint128 m = Magnitude(a.coef_);
    std::int64_t e = a.exp_;
    // Dropping trailing zeros keeps the value and may bring the coefficient into the 64 bits
    // DoubleOf takes: 10^20 × 10^-16 becomes 10^19 × 10^-15.
    while ((m >> 64) != 0 && e < 0 && m % 10 == 0) {
      m /= 10;
      ++e;
    }
    if ((m >> 64) == 0) return DoubleOf(static_cast<std::uint64_t>(m), e, a.coef_ < 0);
    return NearestDouble(Digits(m), e, a.coef_ < 0);
  }

  static int Sign(const Decimal& a) {
    if (a.big_) return sgn(a.big_->v);
    return (a.coef_ > 0) - (a.coef_ < 0);
  }

  static std::string ToString(const Decimal& a) {
    if (a.Sign() == 0) return "0";
    bool negative = a.Sign() < 0;
    std::string digits = a.big_ ? mpz_class(abs(a.big_->v)).get_str(10) : Digits(Magnitude(a.coef_));
    std::int64_t e = a.exp_;
    // Stops at exponent zero, since zeros beyond it belong to the integer part: 1500 × 10^-2 gives
    // "15".
    while (e < 0 && digits.back() == '0') {
      digits.pop_back();
      ++e;
    }
    std::string out = negative ? "-" : "";
    auto n = static_cast<std::int64_t>(digits.size());
    if (e >= 0) {
      out += digits;
      out.append(static_cast<std::size_t>(e), '0');
    } else if (n > -e) {
      // 12345 × 10^-2 has n + e = 3 and gives "123.45".
      out.append(digits, 0, static_cast<std::size_t>(n + e));
      out += '.';
      out.append(digits, static_cast<std::size_t>(n + e));
    } else {
      out += "0.";
      // 5 × 10^-3 needs 3 - 1 = 2 zeros and gives "0.005"; 25 × 10^-2 needs none.
      out.append(static_cast<std::size_t>(-e - n), '0');
      out += digits;
    }
    return out;
  }
};

Decimal Decimal::FromInt(std::int64_t v) { return DecimalOps::Small(v, 0); }

Decimal Decimal::FromUint(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v <= kMax) return FromInt(static_cast<std::int64_t>(v));
  // From 2^63 on: tens and units, each within the signed range.
  return FromInt(static_cast<std::int64_t>(v / 10)) * FromInt(10) + FromInt(static_cast<std::int64_t>(v % 10));
}

Decimal Decimal::FromParts(std::int64_t coefficient, std::int64_t exponent) {
  return DecimalOps::Small(coefficient, exponent);
}

ShortestForm ShortestOfNonInteger(double v) {
  // The count of fraction digits becomes a negative exponent. When the lookup finds nothing, the
  // general algorithm takes over.
  if (auto short_form = entity::FindShortDecimal(v)) return {short_form->coefficient, -short_form->fraction_digits};
  return ShortestParts(v);
}

ShortestForm ShortestOf(float v) {
  // Below 2^24 a whole float32 is its own shortest decimal. Above, fewer digits can suffice:
  // 1073741824 shortens to 1073741800. The range test also comes before the cast to keep it
  // defined.
  if (std::fabs(v) < 16777216.0f && v == std::trunc(v)) return {static_cast<std::int64_t>(v), 0};
  return ShortestParts(v);
}

std::optional<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  ShortestForm s = ShortestOf(v);
  return DecimalOps::Small(s.coefficient, s.exponent);
}

std::optional<Decimal> Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  ShortestForm s = ShortestOf(v);
  return DecimalOps::Small(s.coefficient, s.exponent);
}

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  // Far beyond any double; keeps a mistyped exponent from asking for a
  // coefficient of a billion digits later on.
  constexpr std::int64_t kMaxParsedExponent = 10'000;
  std::size_t i = 0;
  std::string coefficient;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if (text[i] == '-') coefficient += '-';
    ++i;
  }
  std::int64_t exp = 0;
  bool point = false, digits = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      coefficient += c;
      digits = true;
      // The point is dropped and counted in the exponent: "-12.5" gives "-125" and -1. A second
      // point ends the loop and fails the final check.
      if (point) --exp;
    } else {
      break;
    }
  }
  // Accepts ".5" and "5.", but not a lone sign or point.
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::int64_t e = 0;
    const char* first = text.data() + i + 1;
    const char* last = text.data() + text.size();
    // from_chars does not take a '+'. It is skipped just before a digit, so that "1e+-5" is
    // rejected instead of being read as 1e-5.
    if (last - first >= 2 && *first == '+' && first[1] >= '0' && first[1] <= '9') ++first;
    auto res = std::from_chars(first, last, e);
    if (res.ec != std::errc() || res.ptr != last || std::llabs(e) > kMaxParsedExponent) return std::nullopt;
    exp += e;
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  return internal::FromParts(coefficient, exp);
}

Decimal operator+(const Decimal& a, const Decimal& b) { return DecimalOps::Add(a, b); }
Decimal operator-(const Decimal& a, const Decimal& b) { return DecimalOps::Sub(a, b); }
Decimal operator*(const Decimal& a, const Decimal& b) { return DecimalOps::Mul(a, b); }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  int c = DecimalOps::Compare(a, b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

Decimal Decimal::RoundTo(std::int32_t places) const { return DecimalOps::RoundTo(*this, places); }
double Decimal::ToDouble() const { return DecimalOps::ToDouble(*this); }
int Decimal::Sign() const { return DecimalOps::Sign(*this); }
std::string Decimal::ToString() const { return DecimalOps::ToString(*this); }

Decimal Div16(const Decimal& a, const Decimal& b) { return DecimalOps::Div16(a, b); }

namespace internal {

double DoubleOfDigits(std::uint64_t magnitude, std::int64_t exponent, bool negative) {
  return NearestDouble(Digits(magnitude), exponent, negative);
}

Decimal AddBig(const Decimal& a, const Decimal& b) { return DecimalOps::AddBig(a, b); }
// Negates and adds on GMP coefficients, so that the fast path takes no part in the result.
Decimal SubBig(const Decimal& a, const Decimal& b) { return DecimalOps::AddBig(a, DecimalOps::NegateBig(b)); }
Decimal MulBig(const Decimal& a, const Decimal& b) { return DecimalOps::MulBig(a, b); }
Decimal Div16Big(const Decimal& a, const Decimal& b) { return DecimalOps::Div16Big(a, b); }
Decimal RoundToBig(const Decimal& a, std::int32_t places) { return DecimalOps::RoundToBig(a, places); }
int CompareBig(const Decimal& a, const Decimal& b) { return DecimalOps::CompareBig(a, b); }
double ToDoubleBig(const Decimal& a) { return DecimalOps::ToDoubleBig(a); }
bool IsBig(const Decimal& a) { return DecimalOps::IsBig(a); }

Decimal FromParts(std::string_view coefficient, std::int64_t exponent) {
  mpz_class v;
  // Leading '+' is not accepted by GMP; the digits were checked by the caller.
  if (!coefficient.empty() && coefficient.front() == '+') coefficient.remove_prefix(1);
  // Text that GMP cannot read gives zero, not an error.
  if (v.set_str(std::string(coefficient), 10) != 0) return Decimal();
  return DecimalOps::Big(std::move(v), exponent);
}

}  // namespace internal

}  // namespace rowcast::convert
