/*
 * Checks conversions from a dynamically typed value to a float, integer, string or boolean.
 * GetValueByType chooses the conversion from a type name and looks through one reference, while
 * GetFloat, GetInt, GetString and GetBool are also called directly, where a reference is refused.
 * The tests are tables of inputs and exact results, and two shared lists supply the number kinds
 * and the kinds refused. Error texts are compared whole, so changing their wording breaks these
 * tests.
 */
#include "sdk/numberx/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace rowcast::numberx {
namespace {

// NaN compares unequal to itself, so it serves only as an input here; as an expected value
// EXPECT_EQ would always fail.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every recognised kind, with the value 5 where it is a number.
std::vector<rowcast::Value> FiveOfEveryNumberKind() {
  // Five is exact in every integer and floating kind, so one expected result fits the whole list.
  return {rowcast::Value(std::int8_t{5}),   rowcast::Value(std::int16_t{5}),  rowcast::Value(std::int32_t{5}),
          rowcast::Value(std::int64_t{5}),  rowcast::Value(std::uint8_t{5}),  rowcast::Value(std::uint16_t{5}),
          rowcast::Value(std::uint32_t{5}), rowcast::Value(std::uint64_t{5}), rowcast::Value(5.0f),
          rowcast::Value(5.0)};
}

// Kinds that no conversion recognises.
std::vector<rowcast::Value> UnknownKinds() {
  // The last entry holds a reference to a perfectly good number. It belongs here because the
  // direct conversions do not follow references; GetValueByType does that before converting.
  return {rowcast::Value(), rowcast::Value(Bytes{1, 2}), rowcast::Value(List{rowcast::Value(1.0)}),
          rowcast::Value(Map{{"a", rowcast::Value(1.0)}}), rowcast::Value(Time{}),
          rowcast::Value::MakeRef(rowcast::Value(5.0))};
}

// Text stays text even when it looks numeric, but booleans and numbers become doubles, which can
// lose precision. 2^53 + 1 lies halfway between two doubles and rounds to the even one,
// 9007199254740992. The float 0.1f is widened as it is, so the result equals the double of that
// float and not the double 0.1.
TEST(GetValueByTypeTest, WithoutTypeNameKeepsTextAndTurnsNumbersIntoDoubles) {
  struct Case {
    std::string type;
    rowcast::Value in;
    rowcast::Value want;
  } cases[] = {
      {"", rowcast::Value("12"), rowcast::Value("12")},
      {"", rowcast::Value(""), rowcast::Value("")},
      {"Float", rowcast::Value("12"), rowcast::Value("12")},  // unknown name: as with none
      {"", rowcast::Value(true), rowcast::Value(1.0)},
      {"", rowcast::Value(false), rowcast::Value(0.0)},
      {"", rowcast::Value::MakeRef(rowcast::Value(std::int64_t{5})), rowcast::Value(5.0)},
      {"", rowcast::Value::MakeRef(rowcast::Value("x")), rowcast::Value("x")},
      {"", rowcast::Value(std::uint64_t{1} << 63), rowcast::Value(9223372036854775808.0)},
      {"", rowcast::Value(std::int64_t{(1LL << 53) + 1}), rowcast::Value(9007199254740992.0)},
      {"", rowcast::Value(0.1f), rowcast::Value(static_cast<double>(0.1f))},
  };
  for (const auto& c : cases) {
    auto got = GetValueByType(c.type, c.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  for (const auto& v : FiveOfEveryNumberKind()) EXPECT_EQ(GetValueByType("", v).value(), rowcast::Value(5.0));
}

TEST(GetValueByTypeTest, WithoutTypeNameFailsOnOtherKinds) {
  // One level of reference is followed, no more. Following empty_ref leaves an empty value, and
  // following ref_to_ref leaves another reference, so both fail like the plain unsupported kinds.
  auto empty_ref = rowcast::Value::MakeRef(rowcast::Value());
  auto ref_to_ref = rowcast::Value::MakeRef(rowcast::Value::MakeRef(rowcast::Value(5.0)));
  for (const auto& v : {rowcast::Value(), rowcast::Value(Bytes{1}), rowcast::Value(List{}), rowcast::Value(Map{}),
                        rowcast::Value(Time{}), empty_ref, ref_to_ref}) {
    auto got = GetValueByType("", v);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(),
              "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, "
              "string, bool");
  }
}

// A boolean comes back as the integer 0 or 1, not as a bool. The texts "true" and "false" are
// accepted as words; other text is parsed as a float and compared with zero, so "2" and "NaN" give
// 1 and "0.0" gives 0. Floating values become integers by truncation toward zero: 3.99 gives 3 and
// -3.99 gives -3.
TEST(GetValueByTypeTest, NamedTypesProduceTheirKinds) {
  struct Case {
    std::string type;
    rowcast::Value in;
    rowcast::Value want;
  } cases[] = {
      {"float", rowcast::Value("2.5"), rowcast::Value(2.5)},
      {"float", rowcast::Value(std::int32_t{-3}), rowcast::Value(-3.0)},
      {"string", rowcast::Value(2.5), rowcast::Value("2.5")},
      {"string", rowcast::Value(true), rowcast::Value("1")},
      {"boolean", rowcast::Value("2"), rowcast::Value(std::int64_t{1})},
      {"boolean", rowcast::Value("NaN"), rowcast::Value(std::int64_t{1})},
      {"boolean", rowcast::Value("0.0"), rowcast::Value(std::int64_t{0})},
      {"boolean", rowcast::Value("true"), rowcast::Value(std::int64_t{1})},
      {"boolean", rowcast::Value("false"), rowcast::Value(std::int64_t{0})},
      {"integer", rowcast::Value(3.99), rowcast::Value(std::int64_t{3})},
      {"integer", rowcast::Value(-3.99), rowcast::Value(std::int64_t{-3})},
      {"integer", rowcast::Value("-17"), rowcast::Value(std::int64_t{-17})},
      {"integer", rowcast::Value::MakeRef(rowcast::Value(7.5f)), rowcast::Value(std::int64_t{7})},
  };
  for (const auto& c : cases) {
    auto got = GetValueByType(c.type, c.in);
    ASSERT_TRUE(got.has_value()) << c.type << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.type;
  }
}

// Integer text must be whole, so "3.5" fails although the double 3.99 converts. Only lower-case
// "true" skips the float parser, which then rejects "TRUE" and "True". Blanks are not trimmed: the
// input " 1" is repeated with its space, hence the two spaces in that message.
TEST(GetValueByTypeTest, NamedTypesReturnTheConversionsFailures) {
  struct Case {
    std::string type;
    rowcast::Value in;
    std::string error;
  } cases[] = {
      {"float", rowcast::Value("abc"), R"(转换值 abc 到 float 错误,strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"integer", rowcast::Value("3.5"), R"(转换值 3.5 到 integer 错误,strconv.ParseInt: parsing "3.5": invalid syntax)"},
      {"boolean", rowcast::Value("TRUE"),
       R"(转换值 TRUE 解析浮点到 boolean 错误,strconv.ParseFloat: parsing "TRUE": invalid syntax)"},
      {"boolean", rowcast::Value("True"),
       R"(转换值 True 解析浮点到 boolean 错误,strconv.ParseFloat: parsing "True": invalid syntax)"},
      {"boolean", rowcast::Value(" 1"), R"(转换值  1 解析浮点到 boolean 错误,strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"float", rowcast::Value(Bytes{1}), "不能转浮点数,数据类型未知或错误"},
      {"integer", rowcast::Value(), "不能转整型,数据类型未知或错误"},
      {"string", rowcast::Value(List{}), "不能转字符串,数据类型未知或错误"},
      {"boolean", rowcast::Value(Map{}), "不能转布尔类型,数据类型未知或错误"},
      {"float", rowcast::Value::MakeRef(rowcast::Value()), "不能转浮点数,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    auto got = GetValueByType(c.type, c.in);
    ASSERT_FALSE(got.has_value()) << c.type;
    EXPECT_EQ(got.error().text(), c.error);
    // The parser's message is already part of the text, so the error carries no separate cause.
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

// The comparisons are exact, so the expected values include rounding. The largest uint64, 2^64 -
// 1, has no double of its own and becomes 2^64. Text may also be hexadecimal with a binary
// exponent: "0x1p4" is 1 * 2^4 = 16.
TEST(GetFloatTest, ConvertsEveryKind) {
  struct Case {
    rowcast::Value in;
    double want;
  } cases[] = {
      {rowcast::Value(std::int8_t{-128}), -128.0},
      {rowcast::Value(std::uint32_t{4294967295u}), 4294967295.0},
      {rowcast::Value(std::uint64_t{18446744073709551615u}), 18446744073709551616.0},
      {rowcast::Value(std::int64_t{(1LL << 53) + 1}), 9007199254740992.0},
      {rowcast::Value(0.1f), 0.100000001490116119384765625},
      {rowcast::Value(true), 1.0},
      {rowcast::Value("-1e-3"), -0.001},
      {rowcast::Value("0x1p4"), 16.0},
      {rowcast::Value("-inf"), -kInf},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFloat(c.in).value(), c.want);
  for (const auto& v : UnknownKinds()) EXPECT_EQ(GetFloat(v).error().text(), "不能转浮点数,数据类型未知或错误");
}

// Unsigned values above the int64 range keep their bits: 2^64 - 1 becomes -1 and 2^63 becomes
// kMin. NaN and 1e300 also give kMin; a plain C++ cast leaves those results undefined, so these
// rows pin them down.
TEST(GetIntTest, ConvertsEveryKind) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    rowcast::Value in;
    std::int64_t want;
  } cases[] = {
      {rowcast::Value(std::int8_t{-5}), -5},
      {rowcast::Value(std::uint16_t{65535}), 65535},
      {rowcast::Value(std::uint64_t{18446744073709551615u}), -1},
      {rowcast::Value(std::uint64_t{1} << 63), kMin},
      {rowcast::Value(-2.9f), -2},
      {rowcast::Value(1e300), kMin},
      {rowcast::Value(kNaN), kMin},
      {rowcast::Value(false), 0},
      {rowcast::Value("+42"), 42},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInt(c.in).value(), c.want);
  for (const auto& v : UnknownKinds()) EXPECT_EQ(GetInt(v).error().text(), "不能转整型,数据类型未知或错误");
  // The text for 2^63 fails with a range error, whereas the same number held as a uint64 wraps to
  // kMin without one.
  EXPECT_EQ(GetInt(rowcast::Value("9223372036854775808")).error().text(),
            R"(转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing "9223372036854775808": value out of range)");
}

// Output has the fewest digits that read back as the same number, never an exponent, and zeros
// fill the remaining places. The literal 1152921504606846977.0 is stored as 2^60, for which the 16
// digits 1152921504606847 suffice, followed by three zeros. A float uses its own precision, so
// 0.1f gives "0.1" and not the longer digits of its double.
TEST(GetStringTest, WritesShortestPlainText) {
  struct Case {
    rowcast::Value in;
    std::string want;
  } cases[] = {
      {rowcast::Value(0.1f), "0.1"},
      {rowcast::Value(1e21), "1000000000000000000000"},
      {rowcast::Value(1e23), "100000000000000000000000"},
      {rowcast::Value(1152921504606846977.0), "1152921504606847000"},
      {rowcast::Value(1e-7), "0.0000001"},
      {rowcast::Value(66.66666666666667), "66.66666666666667"},
      {rowcast::Value(-0.0), "-0"},
      {rowcast::Value(3.0f), "3"},
      {rowcast::Value(kNaN), "NaN"},
      {rowcast::Value(kInf), "+Inf"},
      {rowcast::Value(-kInf), "-Inf"},
      {rowcast::Value(std::int64_t{-12}), "-12"},
      {rowcast::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {rowcast::Value(std::int8_t{-128}), "-128"},
      {rowcast::Value(true), "1"},
      {rowcast::Value(false), "0"},
      {rowcast::Value("温度 <&>"), "温度 <&>"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetString(c.in).value(), c.want);
  for (const auto& v : UnknownKinds()) EXPECT_EQ(GetString(v).error().text(), "不能转字符串,数据类型未知或错误");
}

// The test is inequality with zero, without rounding first: 0.001 gives 1, and so does NaN, which
// equals nothing. Negative zero equals zero, so -0.0f and the text "-0" both give 0.
TEST(GetBoolTest, ConvertsEveryKind) {
  struct Case {
    rowcast::Value in;
    std::int64_t want;
  } cases[] = {
      {rowcast::Value(std::int32_t{0}), 0},
      {rowcast::Value(std::int32_t{-7}), 1},
      {rowcast::Value(std::uint64_t{1} << 63), 1},
      {rowcast::Value(0.0), 0},
      {rowcast::Value(-0.0f), 0},
      {rowcast::Value(kNaN), 1},
      {rowcast::Value(0.001), 1},
      {rowcast::Value(true), 1},
      {rowcast::Value("-0"), 0},
      {rowcast::Value("inf"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBool(c.in).value(), c.want);
  for (const auto& v : UnknownKinds()) EXPECT_EQ(GetBool(v).error().text(), "不能转布尔类型,数据类型未知或错误");
}

// Names are case-sensitive and have no short forms, so "bool" and "int" are UNKNOWN just like the
// empty name.
TEST(FieldTypeTest, StringNamesOnlyTheFourTypesExactly) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"float", "float"},     {"string", "string"}, {"boolean", "boolean"}, {"integer", "integer"},
      {"Float", "UNKNOWN"},   {"", "UNKNOWN"},      {"bool", "UNKNOWN"},    {"int", "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldType(c.name).String(), c.want);
}

}  // namespace
}  // namespace rowcast::numberx
