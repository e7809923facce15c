#include "sdk/base/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace rowcast {
namespace {

// The shortest significant digits of v by a route of its own: the first
// precision whose correctly rounded printf form reads back as v.
std::string ReferenceDigits(double v) {
  char buf[64];
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string digits;
  for (const char* p = buf; *p != '\0' && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

// The significant digits of a plain decimal text: no sign, point, leading or
// trailing zeros.
std::string SignificantDigits(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "0" : digits;
}

std::string Plain(double v) {
  std::string out;
  AppendPlainShortestFloat(out, v);
  return out;
}

std::string Json(double v) {
  std::string out;
  AppendShortestFloat(out, v, kJsonFloat);
  return out;
}

// Values as samples carry them, either side of 2^53 and of 1e-4, in the
// value text form and in float.
TEST(FloatTextTest, SampleValuesAreWrittenAsTheyRead) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1234.56, "1234.56"},
      {-0.5, "-0.5"},
      {0, "0"},
      {100, "100"},
      {0.0001, "0.0001"},
      {0.00012345678901234567, "0.00012345678901234567"},
      {9007199254740991, "9007199254740991"},
      {9007199254740992, "9007199254740992"},
      {2251799813685248.5, "2251799813685248.5"},
      {1152921504606846976.0, "1152921504606847000"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    std::string text;
    AppendShortestFloat(text, c.v, kValueTextFloat);
    EXPECT_EQ(text, c.want);
  }
  const std::pair<float, const char*> floats[] = {{1234.56f, "1234.56"}, {16777216.0f, "16777216"},
                                                  {16777218.0f, "16777218"}, {3e10f, "30000000000"}};
  for (const auto& [v, want] : floats) {
    std::string text;
    AppendShortestFloat(text, v, kValueTextFloat);
    EXPECT_EQ(text, want);
  }
}

TEST(FloatTextTest, LargeValuesTakeTheShortestDigitsPaddedWithZeros) {
  struct Case {
    double v;
    const char* plain;
    const char* json;
  } cases[] = {
      {1152921504606846977.0, "1152921504606847000", "1152921504606847000"},
      {9007199254740993.0, "9007199254740992", "9007199254740992"},
      {9007199254740994.0, "9007199254740994", "9007199254740994"},
      {18446744073709551615.0, "18446744073709552000", "18446744073709552000"},
      {9223372036854775807.0, "9223372036854776000", "9223372036854776000"},
      {123456789012345678901.0, "123456789012345680000", "123456789012345680000"},
      {1e23, "100000000000000000000000", "1e+23"},
      {-1e22, "-10000000000000000000000", "-1e+22"},
      {1e-7, "0.0000001", "1e-7"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      {-0.0, "-0", "-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Plain(c.v), c.plain) << c.plain;
    EXPECT_EQ(Json(c.v), c.json) << c.plain;
  }
}

// Random doubles over the whole range of plain notation, checked against the
// reference: the same digits, reading back as the same double.
TEST(FloatTextTest, RandomDoublesMatchAnIndependentShortestDigitReference) {
  std::mt19937_64 random(20270104);
  std::uniform_int_distribution<int> exponent(-8, 24);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = random();
    double v = std::bit_cast<double>(bits);
    if (!std::isfinite(v) || v == 0) continue;
    // Half raw bit patterns (tiny and huge), half scaled into plain range.
    int unused = 0;
    if (i % 2 == 0) v = std::ldexp(std::frexp(v, &unused), exponent(random) * 10 / 3);
    const std::string plain = Plain(v);
    ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
    ASSERT_EQ(std::strtod(plain.c_str(), nullptr), v) << plain;
    ASSERT_EQ(SignificantDigits(plain), ReferenceDigits(v)) << plain;
    const std::string json = Json(v);
    ASSERT_EQ(std::strtod(json.c_str(), nullptr), v) << json;
    if (json.find('e') == std::string::npos) {
      ASSERT_EQ(json, plain);
    }
    ++checked;
  }
  EXPECT_GT(checked, 190000);
}

}  // namespace
}  // namespace rowcast
