// The 128-bit fast path of Decimal against the GMP path, on many random
// operands: ordinary doubles, integers, and coefficients close to 10^38 where
// the fast path has to notice that a result no longer fits.
#include "sdk/convert/decimal.h"
#include "sdk/convert/small_decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace rowcast::convert {
namespace {

class Operands {
 public:
  explicit Operands(std::uint64_t seed) : rng_(seed) {}

  Decimal Next() {
    switch (Pick(6)) {
      case 0: return FromRandomDouble();
      case 1: return Decimal::FromInt(static_cast<std::int64_t>(rng_()) >> Pick(63));
      case 2: return NearLimit();
      case 3: return Digits(1 + Pick(60));
      case 4: return NearInt64Limit();
      default: return Decimal::FromDouble(static_cast<double>(Pick(2001)) / 100.0 - 10.0).value();
    }
  }

  std::int32_t Places() { return static_cast<std::int32_t>(Pick(81)) - 40; }

 private:
  std::uint64_t Pick(std::uint64_t n) { return rng_() % n; }

  Decimal FromRandomDouble() {
    for (;;) {
      double d = std::bit_cast<double>(rng_());
      // Keep most exponents moderate, so sums mix rather than one side vanishing.
      if (std::isfinite(d) && (Pick(4) == 0 || std::fabs(std::log10(std::fabs(d) + 1e-300)) < 30)) {
        return Decimal::FromDouble(d).value();
      }
    }
  }

  // A coefficient at or near the 64-bit limits, or just below one of them
  // divided by a power of ten, with a small exponent: sums, differences,
  // products and scalings to a common exponent cross 2^63 either way.
  Decimal NearInt64Limit() {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    static constexpr std::int64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    std::int64_t c = kMax / kPow10[Pick(9)] - static_cast<std::int64_t>(Pick(3));
    std::int64_t e = static_cast<std::int64_t>(Pick(7)) - 3;
    if (Pick(2)) {
      // -2^63 itself, or the negative of the coefficient.
      if (Pick(4) == 0) return internal::FromParts(std::to_string(std::numeric_limits<std::int64_t>::min()), e);
      c = -c;
    }
    return internal::FromParts(std::to_string(c), e);
  }

  // A coefficient of 36 to 38 digits: sums, products and scalings cross 10^38.
  Decimal NearLimit() {
    std::string digits = Pick(2) ? "-" : "";
    if (Pick(3) == 0) digits += "9999999999999999999999999999";
    while (digits.size() < 36 + Pick(3)) digits += static_cast<char>('0' + Pick(10));
    if (digits.size() > 38) digits.resize(38);
    if (digits == "-" || digits.empty()) digits += '1';
    return internal::FromParts(digits, static_cast<std::int64_t>(Pick(41)) - 20);
  }

  Decimal Digits(std::uint64_t n) {
    std::string digits = Pick(2) ? "-" : "";
    for (std::uint64_t i = 0; i < n; ++i) digits += static_cast<char>('0' + Pick(10));
    return internal::FromParts(digits, static_cast<std::int64_t>(Pick(61)) - 30);
  }

  std::mt19937_64 rng_;
};

// Same value, checked by the GMP comparison and by the text form.
void ExpectSame(const Decimal& fast, const Decimal& big, const char* op, const Decimal& a, const Decimal& b) {
  EXPECT_EQ(internal::CompareBig(fast, big), 0)
      << op << "(" << a.ToString() << ", " << b.ToString() << "): " << fast.ToString() << " vs " << big.ToString();
  EXPECT_EQ(fast.ToString(), big.ToString());
}

// The nearest double of the value's text, read by the standard library.
double ReferenceDouble(const Decimal& d) {
  std::string text = d.ToString();
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    bool tiny = text.find("0.") == 0 || text.find("-0.") == 0;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (text[0] == '-') v = -v;
  }
  return v;
}

TEST(DecimalRandomTest, FastPathAgreesWithGmpPath) {
  Operands gen(20240611);
  int big_products = 0, small_products = 0;
  for (int i = 0; i < 20000; ++i) {
    Decimal a = gen.Next(), b = gen.Next();
    (internal::IsBig(a * b) ? big_products : small_products) += 1;
    ExpectSame(a + b, internal::AddBig(a, b), "add", a, b);
    ExpectSame(a - b, internal::SubBig(a, b), "sub", a, b);
    ExpectSame(a * b, internal::MulBig(a, b), "mul", a, b);
    if (!b.IsZero()) ExpectSame(Div16(a, b), internal::Div16Big(a, b), "div16", a, b);
    std::int32_t places = gen.Places();
    ExpectSame(a.RoundTo(places), internal::RoundToBig(a, places), "round", a, Decimal::FromInt(places));
    int want = internal::CompareBig(a, b);
    EXPECT_EQ((a <=> b) == 0, want == 0);
    EXPECT_EQ((a <=> b) < 0, want < 0);
    double fast = a.ToDouble();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(internal::ToDoubleBig(a)))
        << a.ToString();
    EXPECT_EQ(fast, ReferenceDouble(a)) << a.ToString();
    if (HasFailure()) break;
  }
  // Both paths must really have been taken.
  EXPECT_GT(big_products, 2000);
  EXPECT_GT(small_products, 2000);
}

TEST(DecimalRandomTest, ShortestDecimalReadsBackAsTheSameDouble) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    Decimal x = Decimal::FromDouble(d).value();
    ASSERT_EQ(x.ToDouble(), d) << x.ToString();
    float f = static_cast<float>(std::ldexp(static_cast<double>(rng() >> 40), static_cast<int>(rng() % 80) - 60));
    ASSERT_EQ(static_cast<float>(Decimal::FromFloat(f).value().ToDouble()), f);
  }
}

// The shortest decimal as the standard library's shortest digits give it.
std::string ShortestByStandardLibrary(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return Decimal::Parse(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf))).value().ToString();
}

TEST(DecimalRandomTest, FromDoubleGivesTheStandardShortestDigits) {
  std::mt19937_64 rng(99);
  static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e12};
  for (int i = 0; i < 20000; ++i) {
    // Short decimals (the fast path) and arbitrary doubles (the general one).
    auto n = static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64)));
    double shortish = (rng() % 2 ? n : -n) / kScale[rng() % 11];
    ASSERT_EQ(Decimal::FromDouble(shortish).value().ToString(), ShortestByStandardLibrary(shortish)) << shortish;
    double any = std::bit_cast<double>(rng());
    if (!std::isfinite(any)) continue;
    ASSERT_EQ(Decimal::FromDouble(any).value().ToString(), ShortestByStandardLibrary(any)) << any;
  }
}

// A 64-bit coefficient and an exponent: short ones, any, and ones at the
// limits, with exponents close enough for sums and comparisons to line up.
SmallDecimal RandomSmall(std::mt19937_64& rng) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t c;
  switch (rng() % 4) {
    case 0: c = (static_cast<std::int64_t>(rng() % 2000001) - 1000000) >> (rng() % 21); break;
    case 1: c = static_cast<std::int64_t>(rng()) >> (rng() % 64); break;
    case 2: c = kMax / static_cast<std::int64_t>(std::pow(10, rng() % 19)) - static_cast<std::int64_t>(rng() % 3); break;
    default: c = std::numeric_limits<std::int64_t>::min() / static_cast<std::int64_t>(std::pow(10, rng() % 19)); break;
  }
  // Exponents 18 or 19 apart are where aligning two coefficients stops fitting.
  const auto e = static_cast<std::int64_t>(rng() % 2 ? rng() % 41 : (rng() % 3) * 19 - (rng() % 2)) - 20;
  return SmallDecimal(c, e);
}

TEST(DecimalRandomTest, SmallDecimalAgreesWithDecimalOrOverflows) {
  std::mt19937_64 rng(424242);
  int done = 0, overflowed = 0;
  // Runs one operation on both types; an overflow of the small one is fine.
  auto check = [&](const char* op, auto small_op, auto decimal_op, const SmallDecimal& a, const SmallDecimal& b) {
    Decimal want = decimal_op(a.ToDecimal(), b.ToDecimal());
    try {
      SmallDecimal got = small_op(a, b);
      ++done;
      EXPECT_EQ(got.ToDecimal().ToString(), want.ToString())
          << op << "(" << a.ToDecimal().ToString() << ", " << b.ToDecimal().ToString() << ")";
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.ToDouble()), std::bit_cast<std::uint64_t>(want.ToDouble()))
          << op << " " << want.ToString();
    } catch (const SmallDecimal::Overflow&) {
      ++overflowed;
    }
  };
  // Operands whose exponents are 18 or 19 apart, with the largest
  // coefficients: alignment is exact only in 128 bits, or not needed.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<SmallDecimal, SmallDecimal> edges[] = {
      {{1, 0}, {kMax, -18}},  {{9, 0}, {kMax, -18}},   {{10, 0}, {kMax, -18}},
      {{1, 19}, {kMax, 0}},   {{-9, 0}, {-kMax, -18}}, {{-1, 19}, {-kMax - 1, 0}},
  };
  for (int i = 0; i < 50000 && !HasFailure(); ++i) {
    const auto [a, b] = i < std::ssize(edges) ? edges[i] : std::pair(RandomSmall(rng), RandomSmall(rng));
    const auto places = static_cast<std::int32_t>(rng() % 51) - 25;
    check("add", [](auto x, auto y) { return x + y; }, [](auto x, auto y) { return x + y; }, a, b);
    check("sub", [](auto x, auto y) { return x - y; }, [](auto x, auto y) { return x - y; }, a, b);
    check("mul", [](auto x, auto y) { return x * y; }, [](auto x, auto y) { return x * y; }, a, b);
    check("div16", [](auto x, auto y) { return Div16(x, y); }, [](auto x, auto y) { return Div16(x, y); }, a, b);
    check("round", [&](auto x, auto) { return x.RoundTo(places); }, [&](auto x, auto) { return x.RoundTo(places); },
          a, b);
    EXPECT_EQ(a <=> b, a.ToDecimal() <=> b.ToDecimal())
        << a.ToDecimal().ToString() << " <=> " << b.ToDecimal().ToString();
    EXPECT_EQ(b <=> a, b.ToDecimal() <=> a.ToDecimal());
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) {
      EXPECT_EQ(SmallDecimal::FromDouble(d)->ToDecimal(), Decimal::FromDouble(d).value()) << d;
    }
  }
  // Both outcomes must really have been taken.
  EXPECT_GT(done, 50000);
  EXPECT_GT(overflowed, 5000);
}

}  // namespace
}  // namespace rowcast::convert
