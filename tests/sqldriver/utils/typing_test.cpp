/*
 * Checks how column values are converted and looked up: widening by kind, parsing text by the
 * column's type name, the predicate that says a value needs neither, and finding a value in a row
 * by name. Most tests run a table of inputs through a loop and compare the kind as well as the
 * value. The float texts sit in a shared function, run once under the thread's current locale and
 * once under a comma-decimal one. The predicate is checked against the conversion itself, not
 * against a table of answers.
 */
#include "sqldriver/utils/typing.h"

#include <langinfo.h>
#include <locale.h>

#include <cmath>

#include <gtest/gtest.h>

namespace rowcast::utils {
namespace {

TEST(NormalisedValue, NormalisesByKind) {
  // Signed integers widen to int64, unsigned ones to uint64, and bytes become text. 0.1f must give
  // the exact double of that float, not the double nearest to 0.1.
  const std::pair<Value, Value> cases[] = {
      {Value(std::int8_t{-8}), Value(std::int64_t{-8})},
      {Value(std::int16_t{-16}), Value(std::int64_t{-16})},
      {Value(std::int32_t{-32}), Value(std::int64_t{-32})},
      {Value(std::int64_t{-64}), Value(std::int64_t{-64})},
      {Value(std::uint8_t{8}), Value(std::uint64_t{8})},
      {Value(std::uint16_t{16}), Value(std::uint64_t{16})},
      {Value(std::uint32_t{32}), Value(std::uint64_t{32})},
      {Value(std::uint64_t{64}), Value(std::uint64_t{64})},
      {Value(0.1f), Value(0.100000001490116119384765625)},
      {Value(2.5), Value(2.5)},
      {Value(Bytes{'a', 'b'}), Value("ab")},
      {Value("x"), Value("x")},
      {Value(true), Value(true)},
      {Value(Time{std::chrono::seconds(5)}), Value(Time{std::chrono::seconds(5)})},
  };
  for (const auto& [in, want] : cases) {
    Value got = NormalisedValue(in);
    EXPECT_EQ(got, want) << KindName(in.kind());
    // Checked apart from the value, so the test doesn't rest on == telling an int8 from an int64.
    EXPECT_EQ(got.kind(), want.kind()) << KindName(in.kind());
  }
}

struct TypingCase {
  Value value;
  std::string type;
  std::optional<Value> want;  // nullopt: fails
};

TEST(TypeColumnValue, TypesTextByTheColumnsTypeName) {
  // Integer text must be a whole number in range: 9223372036854775808 is one above INT64_MAX and
  // fails. A float too small reads as 0, while one too large fails. NUMERIC and lower-case "int"
  // leave text alone. Bytes become text before parsing, so '4','2' gives 42 under INT. Values that
  // are already numbers keep their kind, even uint64 under DOUBLE.
  const TypingCase cases[] = {
      {Value("007"), "INT", Value(std::int64_t{7})},
      {Value("-9223372036854775808"), "BIGINT", Value(INT64_MIN)},
      {Value("+5"), "TINYINT", Value(std::int64_t{5})},
      {Value("9223372036854775808"), "BIGINT", std::nullopt},
      {Value("12.0"), "INT", std::nullopt},
      {Value("1,200"), "INT", std::nullopt},
      {Value(" 12"), "INT", std::nullopt},
      {Value(""), "INT", std::nullopt},
      {Value("+-5"), "INT", std::nullopt},
      {Value("1e3"), "DECIMAL", Value(1000.0)},
      {Value("-12.50"), "DOUBLE", Value(-12.5)},
      {Value(".5"), "FLOAT", Value(0.5)},
      {Value("1e-400"), "FLOAT", Value(0.0)},
      {Value("1e400"), "DOUBLE", std::nullopt},
      {Value("abc"), "FLOAT", std::nullopt},
      {Value("inf"), "FLOAT", std::nullopt},
      {Value("0x10"), "DOUBLE", std::nullopt},
      {Value("12.50"), "NUMERIC", Value("12.50")},
      {Value("12"), "int", Value("12")},
      {Value(Bytes{'4', '2'}), "VARCHAR", Value("42")},
      {Value(Bytes{'4', '2'}), "INT", Value(std::int64_t{42})},
      {Value(std::int64_t{17}), "INT", Value(std::int64_t{17})},
      {Value(std::uint64_t{17}), "DOUBLE", Value(std::uint64_t{17})},
      {Value(true), "INT", Value(true)},
  };
  for (const TypingCase& c : cases) {
    Result<Value> got = TypeColumnValue(c.value, TypingOf(c.type));
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.type;
      // EXPECT_FALSE doesn't end the test, so the error is read only when there is one.
      if (!got) {
        EXPECT_NE(got.error().text().find("parsing"), std::string::npos) << got.error().text();
      }
      continue;
    }
    // Ends the test on failure, before *got is read below.
    ASSERT_TRUE(got.has_value()) << c.type << ": " << got.error().text();
    EXPECT_EQ(*got, *c.want) << c.type;
    EXPECT_EQ(got->kind(), c.want->kind()) << c.type;
  }
}

struct FloatCase {
  std::string text;
  std::optional<double> want;  // nullopt: fails
};

// Every float text is read whole, with '.' as its decimal point, whatever
// the thread's numeric locale.
void CheckFloatTexts() {
  // Range is judged on the whole number, not the exponent alone: 1e300 fits a double, but the long
  // digits before e300 push the value past the maximum. The twenty-digit exponents don't fit in 64
  // bits, yet must still give zero or a failure by their sign.
  const FloatCase cases[] = {
      {"12.5", 12.5},      {"+1.25", 1.25},   {"-0.5e1", -5.0},   {"5.", 5.0},        {"1.e2", 100.0},
      {"-1e-400", -0.0},   {"0.0000000000000000000001e-310", 0.0}, {"1e-99999999999999999999", 0.0},
      {"1e+400", std::nullopt},                 {"10000000000000000000000e300", std::nullopt},
      {"1e99999999999999999999", std::nullopt}, {"12,5", std::nullopt}, {"12.5x", std::nullopt},
      {"12.5 ", std::nullopt}, {"nan", std::nullopt}, {"1e", std::nullopt},
  };
  for (const FloatCase& c : cases) {
    Result<Value> got = TypeColumnValue(Value(c.text), ColumnTyping::kFloat);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    ASSERT_NE(got->get_if<double>(), nullptr) << c.text;
    EXPECT_EQ(*got->get_if<double>(), *c.want) << c.text;
    // -0.0 == 0.0 holds, so only the sign bit shows that "-1e-400" kept its minus.
    EXPECT_EQ(std::signbit(*got->get_if<double>()), std::signbit(*c.want)) << c.text;
  }
}

TEST(TypeColumnValue, FloatTextsAreReadWholeWithADecimalPoint) { CheckFloatTexts(); }

// A library that switches the numeric locale must not change how a float text
// reads. Few machines install a comma-decimal locale; LOCPATH may point at one
// made with localedef (localedef -i de_DE -f UTF-8 <dir>/de_DE.UTF-8).
TEST(TypeColumnValue, FloatTextsReadTheSameUnderACommaDecimalLocale) {
  locale_t comma = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
    comma = newlocale(LC_NUMERIC_MASK, name, nullptr);
    if (comma != nullptr) break;
  }
  ASSERT_NE(comma, nullptr) << "no comma-decimal locale installed (scripts/deps.sh makes de_DE.UTF-8)";
  // With any other radix character the run below would prove nothing about commas.
  EXPECT_STREQ(nl_langinfo_l(RADIXCHAR, comma), ",");
  // Switches this thread only. A failed ASSERT inside CheckFloatTexts returns from that function
  // alone, so the restore below still runs.
  const locale_t before = uselocale(comma);
  CheckFloatTexts();
  uselocale(before);
  // Freed only after the thread has left it, since a locale in use must not be freed.
  freelocale(comma);
}

// A value said to be taken as it is must come out of both steps unchanged,
// kind included, and every value that the steps change must be said not to.
TEST(TypedAsItIs, AgreesWithBothSteps) {
  const Value values[] = {
      Value(),
      Value(true),
      Value(std::int8_t{-8}),
      Value(std::int16_t{-16}),
      Value(std::int32_t{-32}),
      Value(std::int64_t{-64}),
      Value(std::uint8_t{8}),
      Value(std::uint16_t{16}),
      Value(std::uint32_t{32}),
      Value(std::uint64_t{64}),
      Value(0.5f),
      Value(2.5),
      Value("12"),
      Value("device-1"),
      Value(Bytes{'1', '2'}),
      Value(Time{std::chrono::seconds(5)}),
  };
  for (const ColumnTyping typing : {ColumnTyping::kKeep, ColumnTyping::kInt, ColumnTyping::kFloat}) {
    for (const Value& raw : values) {
      const std::string what = std::string(KindName(raw.kind())) + " typing " + std::to_string(static_cast<int>(typing));
      const Result<Value> typed = TypeColumnValue(raw, typing);
      // A failed parse, such as "device-1" under kInt, counts as changed.
      const bool unchanged = typed && *typed == raw && typed->kind() == raw.kind();
      // Text in a numeric column always goes through the parse, even when it
      // would come out as text again.
      const bool parsed = raw.kind() == Value::Kind::kString && typing != ColumnTyping::kKeep;
      EXPECT_EQ(TypedAsItIs(raw, typing), unchanged && !parsed) << what;
    }
  }
}

TEST(RowLayout, TheLaterColumnOfANameWinsUnlessItHasNoValue) {
  RowLayout layout({{"a", "INT"}, {"b", "TEXT"}, {"a", "DOUBLE"}});
  EXPECT_EQ(layout.typing(0), ColumnTyping::kInt);
  EXPECT_EQ(layout.typing(2), ColumnTyping::kFloat);
  std::vector<Value> row{Value(std::int64_t{1}), Value("x"), Value(2.0)};
  // Both "a" columns hold a value, so the later one, at index 2, wins.
  EXPECT_EQ(*layout.Find(row, "a"), Value(2.0));
  row[2] = Value();
  // With index 2 null, the lookup falls back to index 0.
  EXPECT_EQ(*layout.Find(row, "a"), Value(std::int64_t{1}));
  EXPECT_EQ(layout.Find(row, "missing"), nullptr);
  row[1] = Value();
  // A name whose only column is null gives nullptr, just as an unknown name does.
  EXPECT_EQ(layout.Find(row, "b"), nullptr);
}

}  // namespace
}  // namespace rowcast::utils
