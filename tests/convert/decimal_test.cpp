/*
 * Pins the decimal type with fixed examples: conversion from double, float and text, exact
 * arithmetic, comparison, the two rounding operations and the way back to double. Inputs are
 * mostly written as text and results compared as text, so that no binary rounding slips in
 * between. The last test looks at the internal split between small and big coefficients, which the
 * other results must not reveal.
 */
#include "sdk/convert/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace rowcast::convert {
namespace {

// A text that doesn't parse fails the test but still yields a default Decimal, because a helper
// that returns a value cannot use the ASSERT macros to stop.
Decimal D(std::string_view text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

Decimal FromDouble(double v) { return Decimal::FromDouble(v).value(); }

// The shortest digits that read back as the same double are wanted, not its full binary expansion.
// Negative zero loses its sign.
TEST(DecimalTest, FromDoubleGivesTheShortestDecimal) {
  // want is a std::string because the extreme cases build their zeros: the largest double has 17
  // digits followed by 292 zeros, 309 digits in total.
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {1.005, "1.005"},
      {-2.345, "-2.345"},
      {66.66666666666667, "66.66666666666667"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789012345680.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},  // not a double: the nearest one is meant
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(FromDouble(c.in).ToString(), c.want) << c.in;
  // NaN and the infinities have no decimal form and give an empty result.
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Decimal::FromDouble(-std::numeric_limits<double>::infinity()));
}

// The digits must be the shortest for a float. Going through double would turn 0.1f into
// 0.10000000149011612.
TEST(DecimalTest, FromFloatGivesTheShortestFloat32Decimal) {
  struct Case {
    float in;
    const char* want;
  } cases[] = {
      {0.1f, "0.1"}, {-1.3f, "-1.3"}, {16777216.0f, "16777216"}, {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decimal::FromFloat(c.in).value().ToString(), c.want) << c.in;
  EXPECT_FALSE(Decimal::FromFloat(std::numeric_limits<float>::quiet_NaN()));
}

TEST(DecimalTest, ParseReadsPlainTextAndExponents) {
  EXPECT_EQ(D("-12.50").ToString(), "-12.5");
  EXPECT_EQ(D("1e-7").ToString(), "0.0000001");
  EXPECT_EQ(D("+1.5E3").ToString(), "1500");
  EXPECT_EQ(D(".5").ToString(), "0.5");
  // The whole text has to be used up, so a trailing space is an error. "1e+-5" guards against
  // skipping the plus and then reading "-5" as a number, and "1e10001" shows that the exponent is
  // limited.
  for (const char* bad : {"", "-", ".", "1e", "1e+", "1e+-5", "1e10001", "1.2.3", "abc", "1 "}) {
    EXPECT_FALSE(Decimal::Parse(bad)) << bad;
  }
}

TEST(DecimalTest, ArithmeticIsExact) {
  EXPECT_EQ((D("0.1") + D("0.2")).ToString(), "0.3");
  EXPECT_EQ((FromDouble(0.1) + FromDouble(0.2)).ToDouble(), 0.3);
  EXPECT_EQ((D("1.26") - D("2")).ToString(), "-0.74");
  EXPECT_EQ((D("1.3") * D("0.1")).ToString(), "0.13");
  EXPECT_EQ((D("-0.5") * D("-4")).ToString(), "2");
  // The sum needs 61 digits, far more than a 128-bit coefficient holds, and must not lose the
  // small operand.
  EXPECT_EQ((D("1e30") + D("1e-30")).ToString(), "1000000000000000000000000000000.000000000000000000000000000001");
}

// Equal values with different trailing zeros or exponents compare equal, so comparison has to line
// up the exponents first.
TEST(DecimalTest, ComparesValuesNotRepresentations) {
  EXPECT_EQ(D("1.50"), D("1.5"));
  EXPECT_EQ(D("100"), D("1e2"));
  EXPECT_EQ(D("0"), D("-0.000"));
  EXPECT_LT(D("-1"), D("0"));
  EXPECT_LT(D("0.0000000000000000000000000000000000000001"), D("1e40"));
  EXPECT_GT(D("-1e-40"), D("-1e40"));
  // 38 nines are just one less than 10^38, so comparing the numbers of digits and the leading
  // digits roughly would not be enough.
  EXPECT_LT(D("99999999999999999999999999999999999999"), D("1e38"));
}

// The sixteen places are counted after the decimal point, not as significant digits: 1e30 / 7
// keeps 30 digits before the point as well. Dividing by zero gives 0 instead of an error.
TEST(DecimalTest, Div16RoundsToSixteenPlacesAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"2", "3", "0.6666666666666667"},
      {"1", "3", "0.3333333333333333"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"1", "8", "0.125"},
      {"0.00000000000000005", "1", "0.0000000000000001"},     // exact tie
      {"-0.00000000000000005", "1", "-0.0000000000000001"},   // tie, negative
      {"0.00000000000000004999", "1", "0"},
      {"10", "100", "0.1"},
      {"5", "100", "0.05"},
      {"1e30", "7", "142857142857142857142857142857.1428571428571429"},
      {"0", "3", "0"},
      {"1", "0", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Div16(D(c.a), D(c.b)).ToString(), c.want) << c.a << " / " << c.b;
}

// Negative places round to the left of the point: at -1, 1235 becomes 1240 and 4 becomes 0. The
// result can gain a digit, as when 38 nines become 10^38. The int32 extremes check that combining
// places with the exponent doesn't overflow.
TEST(DecimalTest, RoundToRoundsTiesAwayFromZero) {
  struct Case {
    const char* in;
    std::int32_t places;
    const char* want;
  } cases[] = {
      {"1.005", 2, "1.01"},
      {"-2.345", 2, "-2.35"},
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"2.4999", 0, "2"},
      {"1235", -1, "1240"},
      {"1234", -1, "1230"},
      {"-1235", -1, "-1240"},
      {"5", -1, "10"},
      {"4", -1, "0"},
      {"1.26", 1, "1.3"},
      {"1.2", 5, "1.2"},
      {"123456", -10, "0"},
      {"0.5", 0, "1"},
      {"99999999999999999999999999999999999999", -38, "100000000000000000000000000000000000000"},
      {"1.5", std::numeric_limits<std::int32_t>::min(), "0"},
      {"1.5", std::numeric_limits<std::int32_t>::max(), "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).RoundTo(c.places).ToString(), c.want) << c.in << " @" << c.places;
}

// Ties go to the even neighbour here, unlike in RoundTo: 9007199254740993 is 2^53 + 1, halfway
// between two doubles, and goes down, while 9007199254740995 goes up. Values too large become
// infinite and values too small become 0.
TEST(DecimalTest, ToDoubleIsNearestWithTiesToEven) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"0.6666666666666667", 0.6666666666666667},
      {"66.666666666666670000", 66.66666666666667},
      {"0.13", 0.13},
      {"9007199254740993", 9007199254740992.0},  // tie: to even
      {"9007199254740995", 9007199254740996.0},  // tie: to even
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest double
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).ToDouble(), c.want) << c.in;
}

TEST(DecimalTest, LargeCoefficientsStayExact) {
  // 10^40 + 1 has 41 significant digits, too many for the small form.
  Decimal big = D("1e40") + D("1");
  EXPECT_TRUE(internal::IsBig(big));
  EXPECT_EQ(big.ToString(), "10000000000000000000000000000000000000001");
  Decimal back = big - D("1e40");
  EXPECT_FALSE(internal::IsBig(back));  // small again once it fits
  EXPECT_EQ(back.ToString(), "1");
  EXPECT_EQ((D("1e20") * D("3e20")).ToString(), "3" + std::string(40, '0'));
  // Each factor has 23 digits and the product 46, so the multiplication itself has to move to the
  // big form.
  EXPECT_EQ((D("12345678901234567890123") * D("98765432109876543210987")).ToString(),
            "1219326311370217952261797134336296860222381401");
}

}  // namespace
}  // namespace rowcast::convert
