/*
 * Pins which texts the number parsers accept and the Go strconv wording of their errors.
 * ParseFloat is checked with its default syntax and then with the narrower decimal one, followed
 * by ParseUint, ParseInt and Quote. Failures come in two kinds, invalid syntax and value out of
 * range, and both repeat the input in quoted form. That is why the escaping rules of Quote matter
 * for the error texts as well.
 */
#include "sdk/numberx/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rowcast::numberx {
namespace {

TEST(ParseFloatTest, AcceptsDecimalHexAndSpecialLiterals) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A hex literal is a hex fraction times a power of two: 0X1.8P3 is 1.5 * 8 = 12, and -0x.8p1 is
  // -0.5 * 2 = -1. 4.9e-324 and 5e-324 both round to the smallest positive double. 0e99999 stays
  // zero because its digits are zero, however large the exponent.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"0", 0.0},
      {"12", 12.0},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"007", 7.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-3", 0.0025},
      {"0.1", 0.1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", 5e-324},
      {"1e-400", 0.0},  // too small: zero, not an error
      {"0e99999", 0.0},
      {"0x1p-2", 0.25},
      {"0X1.8P3", 12.0},
      {"-0x.8p1", -1.0},
      {"0x1p-1080", 0.0},
      {"Inf", kInf},
      {"+inf", kInf},
      {"-Infinity", -kInf},
      {"INFINITY", kInf},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // NaN does not compare equal to itself, so it cannot be a row of the table above.
  for (const char* nan : {"NaN", "nan", "nAN"}) {
    auto got = ParseFloat(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
  // The sign survives when the value is too small and becomes zero. -0.0 == 0.0 holds, so an
  // equality check would miss a lost sign and signbit is needed.
  auto negative_zero = ParseFloat("-1e-400");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit(*negative_zero));
}

TEST(ParseFloatTest, RejectsEverythingElseWithStrconvText) {
  // In 0x1e3 the e is a hex digit, so the literal has no p exponent and is refused like 0x10. A
  // sign is allowed before inf but not before nan. 1.7976931348623159e308 lies just far enough
  // above the largest double to round past it, while the accepted table has
  // 1.7976931348623157e308.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1 ", R"(strconv.ParseFloat: parsing "1 ": invalid syntax)"},
      {"1_000", R"(strconv.ParseFloat: parsing "1_000": invalid syntax)"},
      {"1,5", R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1e+", R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
      {"1.2.3", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"0x10", R"(strconv.ParseFloat: parsing "0x10": invalid syntax)"},  // no binary exponent
      {"0x", R"(strconv.ParseFloat: parsing "0x": invalid syntax)"},
      {"0x1e3", R"(strconv.ParseFloat: parsing "0x1e3": invalid syntax)"},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"infinit", R"(strconv.ParseFloat: parsing "infinit": invalid syntax)"},
      {"TRUE", R"(strconv.ParseFloat: parsing "TRUE": invalid syntax)"},
      {"1e400", R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
      {"1.7976931348623159e308", R"(strconv.ParseFloat: parsing "1.7976931348623159e308": value out of range)"},
      {"0x1p1024", R"(strconv.ParseFloat: parsing "0x1p1024": value out of range)"},
      {"1e99999999999999999999", R"(strconv.ParseFloat: parsing "1e99999999999999999999": value out of range)"},
      {"a\"\n\x01", R"(strconv.ParseFloat: parsing "a\"\n\x01": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ParseFloatTest, DecimalSyntaxReadsDecimalsOnly) {
  // What a database sends for a number column: the decimal form alone.
  for (const char* text : {"0x1p3", "inf", "-Infinity", "NaN", "+-1", "1e"}) {
    // The hex, infinity and NaN texts would pass with the default syntax; "+-1" and "1e" are
    // malformed as decimals too.
    auto got = ParseFloat(text, FloatSyntax::kDecimal);
    EXPECT_FALSE(got.has_value()) << text;
  }
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"12.50", 12.5}, {"+.5", 0.5}, {"-3e2", -300}, {"1e-400", 0.0}, {"5.", 5.0}};
  for (const auto& c : cases) {
    auto got = ParseFloat(c.text, FloatSyntax::kDecimal);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The narrower syntax keeps the range rules: too large is an error with the same text, and too
  // small is zero, as in the table above.
  EXPECT_EQ(ParseFloat("1e400", FloatSyntax::kDecimal).error().text(),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(ParseUintTest, ReadsUnsignedDigitsInRange) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ParseUint("007").value(), 7u);
  EXPECT_EQ(ParseUint("18446744073709551616").error().text(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  // No sign is allowed here, not even a plus, whereas ParseInt accepts both signs.
  for (const char* text : {"", "+1", "-1", "1.0", " 1"}) EXPECT_FALSE(ParseUint(text).has_value()) << text;
}

TEST(ParseIntTest, AcceptsSignedDecimalDigitsInRange) {
  // The smallest int64 has a magnitude one above the largest, so a parser that built the positive
  // number in an int64 and then negated it would overflow on the last row.
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+12", 12},
      {"-12", -12},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseIntTest, RejectsEverythingElseWithStrconvText) {
  // Nothing is cut or skipped to make a text fit: fractions, exponents, separators, hex prefixes
  // and leading spaces are all syntax errors.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"3.5", R"(strconv.ParseInt: parsing "3.5": invalid syntax)"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"1,200", R"(strconv.ParseInt: parsing "1,200": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"9223372036854775808", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // As in Go, the overflow is seen before the stray character.
      {"99999999999999999999x", R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"温度", "\"温度\""},
      {"\t\\\"", R"("\t\\\"")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.want);
}

}  // namespace
}  // namespace rowcast::numberx
