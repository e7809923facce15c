/*
 * Checks how a raw reading becomes a stored value, in two stages. Value scales or clamps, rounds
 * and applies a factor to the raw number, and Range then judges a number against a configured
 * range and the previous value. Most tests are tables: small builders assemble the settings from
 * doubles, D turns the numbers into decimals, and RunRangeCases compares each field of the result.
 * The expected doubles are compared exactly, without a tolerance, so a slip in the last digit
 * fails. The later tests call the two condition checks directly and cover the edges of the
 * conversion back to double.
 */
#include "sdk/convert/convert.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace rowcast::convert {
namespace {

using entity::RangeCondition;
using std::nullopt;
using std::optional;

// Takes the shortest decimal that reads back as v, so 1.005 is exactly 1.005 here and not the
// slightly smaller binary value. FromDouble has no value for NaN or infinity, so v must be finite.
Decimal D(double v) { return Decimal::FromDouble(v).value(); }

// The raw bounds come first here, but the aggregate below lists the engineering bounds first.
// Swapping a pair would still compile, since the four have the same type.
entity::Tag WithTagValue(optional<double> minRaw, optional<double> maxRaw, optional<double> minValue,
                         optional<double> maxValue) {
  entity::Tag tag;
  tag.TagValue = entity::TagValue{minValue, maxValue, minRaw, maxRaw};
  return tag;
}

// With all four bounds present and the raw bounds different, the value is mapped linearly and may
// leave the range. Otherwise it is clamped, first to MinRaw and then to MaxRaw. For raw bounds 10
// and 5, a reading of 3 becomes 10 and then 5; with engineering bounds 0 and 100 it is not
// clamped, and (3 - 10) / (5 - 10) = 1.4 gives 140.
TEST(ValueTest, ScalesRoundsAndAppliesTheFactorExactly) {
  auto scaled = WithTagValue(0, 3, 0, 100);
  entity::Tag fixed2, fixed0, fixed_minus1, fixed1_mod, mod_only, plain;
  fixed2.Fixed = 2;
  // Zero is a real setting and differs from an unset Fixed: 2.5 becomes 3 here, while the plain
  // tag leaves 0.1 untouched.
  fixed0.Fixed = 0;
  fixed_minus1.Fixed = -1;
  // Fixed and Mod together pin the order of the steps: 1.26 rounds to 1.3 and then becomes 0.13.
  // Applying the factor first would give 0.126 and then 0.1.
  fixed1_mod.Fixed = 1;
  fixed1_mod.Mod = 0.1;
  // As doubles, 3 * 0.1 is 0.30000000000000004, so the expected 0.3 shows that the factor is
  // multiplied in decimal.
  mod_only.Mod = 0.1;
  struct Case {
    const char* name;
    entity::Tag tag;
    double raw;
    double want;
  } cases[] = {
      // In doubles this sum gives 66.66666666666666.
      {"scaling uses 16 places", scaled, 2, 66.66666666666667},
      {"beyond the raw range extrapolates", scaled, 6, 200},
      {"below the raw range extrapolates", scaled, -3, -100},
      {"only MinRaw clamps", WithTagValue(10, nullopt, nullopt, nullopt), 3, 10},
      {"only MaxRaw clamps", WithTagValue(nullopt, 10, nullopt, nullopt), 30, 10},
      {"equal raw bounds: clamped value stands", WithTagValue(5, 5, 0, 100), 7, 5},
      {"missing engineering bound: clamps only", WithTagValue(0, 3, 0, nullopt), 6, 3},
      // Inverted raw bounds: the MaxRaw clamp tests the value the MinRaw clamp left.
      {"inverted raw bounds, below both", WithTagValue(10, 5, nullopt, nullopt), 3, 5},
      {"inverted raw bounds, between them", WithTagValue(10, 5, nullopt, nullopt), 7, 5},
      {"inverted raw bounds, above both", WithTagValue(10, 5, nullopt, nullopt), 12, 5},
      {"inverted raw bounds, missing engineering bound", WithTagValue(10, 5, 0, nullopt), 3, 5},
      {"inverted raw bounds with scaling extrapolate", WithTagValue(10, 5, 0, 100), 3, 140},
      {"ties away from zero on the shortest decimal", fixed2, 1.005, 1.01},
      {"negative ties away from zero", fixed2, -2.345, -2.35},
      {"Fixed 0", fixed0, 2.5, 3},
      {"Fixed -1", fixed_minus1, 1235, 1240},
      {"factor after rounding", fixed1_mod, 1.26, 0.13},
      {"factor is decimal", mod_only, 3, 0.3},
      {"no settings", plain, 0.1, 0.1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.tag, D(c.raw)).ToDouble(), c.want) << c.name;
    // The 64-bit path of Convert gives the same number.
    EXPECT_EQ(Convert(c.tag, c.raw, nullopt).newValue, c.want) << c.name;
  }
  // The text pins the order of scaling, which the double cannot. Dividing first gives
  // 0.6666666666666667 and then 66.66666666666667, whereas 2 * 100 / 3 at 16 places would end in
  // two more digits and still convert to the same double.
  EXPECT_EQ(Value(scaled, D(2)).ToString(), "66.66666666666667");
}

TEST(ValueTest, ScalingWithOffsetRanges) {
  // 4..20 mA onto -50..150 °C: 12 mA is the middle.
  auto tag = WithTagValue(4, 20, -50, 150);
  // (12 - 4) / 16 = 0.5 of the 200 wide span, added to the lower bound: -50 + 100 = 50.
  EXPECT_EQ(Value(tag, D(12)).ToDouble(), 50);
  EXPECT_EQ(Value(tag, D(4)).ToDouble(), -50);
  // (2 - 4) / 16 = -0.125, which is -25 of the 200 wide span, so the result lies 25 below -50.
  EXPECT_EQ(Value(tag, D(2)).ToDouble(), -75);  // below MinRaw: extrapolated, not clamped
}

// ---------------------------------------------------------------------------
// Range

RangeCondition Cond(std::string mode, std::string condition, optional<double> min, optional<double> max,
                    optional<double> value = nullopt, bool is_default = false, std::string label = "") {
  // A range condition uses min and max, while greater and less compare with value. The parts a
  // condition doesn't need stay empty, and a missing bound makes Range skip the condition.
  RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(condition);
  c.MinValue = min;
  c.MaxValue = max;
  c.Value = value;
  // Marks the condition whose limit the "boundary" setting of the valid method falls back to.
  c.DefaultCondition = is_default;
  // The label is reported as invalidType when the invalid method finds that this condition holds.
  c.InvalidType = std::move(label);
  return c;
}

// Setting MinValue and MaxValue selects the simple check, even if a method and conditions are
// filled in later, as one case below does.
entity::Range Simple(double min, double max, std::string active, optional<double> fixed = nullopt) {
  entity::Range r;
  r.MinValue = min;
  r.MaxValue = max;
  r.Active = std::move(active);
  r.FixedValue = fixed;
  r.InvalidAction = "save";  // never consulted by the simple check
  return r;
}

// MinValue and MaxValue stay unset, because with them Range would take the simple check and ignore
// the method and conditions given here.
entity::Range ByConditions(std::string method, std::vector<RangeCondition> conditions, std::string active,
                           std::string action = "", optional<double> fixed = nullopt) {
  entity::Range r;
  r.Method = std::move(method);
  r.Conditions = std::move(conditions);
  r.Active = std::move(active);
  r.InvalidAction = std::move(action);
  r.FixedValue = fixed;
  return r;
}

// One call of Range and its result. pre is the previous value and raw the current one; want lists
// newValue, rawValue, invalidType and isSave in that order.
struct RangeCase {
  const char* name;
  optional<entity::Range> range;
  optional<double> pre;
  optional<double> raw;
  RangeResult want;
};

void RunRangeCases(const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    // An absent previous value stays absent instead of turning into zero, because the two differ:
    // with "latest", no previous value gives back the current one, while a previous 0 gives 0.
    optional<Decimal> pre = c.pre ? optional(D(*c.pre)) : nullopt;
    optional<Decimal> raw = c.raw ? optional(D(*c.raw)) : nullopt;
    RangeResult got = Range(c.range, pre, raw);
    // The fields are compared one by one and without stopping, so a failure names the case and the
    // field, and the remaining cases still run.
    EXPECT_EQ(got.newValue, c.want.newValue) << c.name;
    EXPECT_EQ(got.rawValue, c.want.rawValue) << c.name;
    EXPECT_EQ(got.invalidType, c.want.invalidType) << c.name;
    EXPECT_EQ(got.isSave, c.want.isSave) << c.name;
  }
}

// Without a current value the result is empty, even though the range has a fixed value to offer.
// Where no check applies, the value passes unchanged and isSave stays false, in contrast to the
// methods "valid" and "invalid". Method names are case sensitive, so "Valid" counts as an unknown
// method.
TEST(RangeTest, NothingToCheck) {
  RunRangeCases({
      {"no value", Simple(0, 100, "fixed", 1), 5, nullopt, {}},
      {"no range", nullopt, nullopt, 12.5, {12.5, nullopt, "", false}},
      {"other method, no simple bounds", ByConditions("other", {Cond("number", "range", 0, 1)}, "discard"), nullopt,
       5, {5, nullopt, "", false}},
      {"method letter case differs", ByConditions("Valid", {Cond("number", "range", 0, 1)}, "discard"), nullopt, 5,
       {5, nullopt, "", false}},
  });
}

// Though Simple asks for "save", rawValue stays empty and isSave false. The fallbacks are the
// reverse of those in the condition methods: a missing fixed value lets 100.5 through, and
// "latest" without a previous value yields nothing. An unknown Active also lets the value through.
TEST(RangeTest, SimpleCheckIncludesBothEndsAndNeverStores) {
  RunRangeCases({
      {"lower end", Simple(0, 100, "discard"), nullopt, 0, {0, nullopt, "", false}},
      {"upper end", Simple(0, 100, "discard"), nullopt, 100, {100, nullopt, "", false}},
      {"boundary above", Simple(0, 100, "boundary"), nullopt, 100.5, {100, nullopt, "", false}},
      {"boundary below", Simple(0, 100, "boundary"), nullopt, -3, {0, nullopt, "", false}},
      {"discard", Simple(0, 100, "discard"), nullopt, 100.5, {nullopt, nullopt, "", false}},
      {"fixed without value", Simple(0, 100, "fixed"), nullopt, 100.5, {100.5, nullopt, "", false}},
      {"fixed", Simple(0, 100, "fixed", -1), nullopt, 100.5, {-1, nullopt, "", false}},
      {"latest without previous", Simple(0, 100, "latest"), nullopt, 101, {nullopt, nullopt, "", false}},
      {"latest", Simple(0, 100, "latest"), 42, 101, {42, nullopt, "", false}},
      {"unknown active", Simple(0, 100, "Boundary"), nullopt, 101, {101, nullopt, "", false}},
      {"conditions not consulted",
       [] {
         // 50 meets the condition "greater than -1", so the invalid method would label and discard
         // it. It comes back unlabelled because the bounds 0 and 100 take precedence over the
         // method.
         auto r = Simple(0, 100, "discard");
         r.Method = "invalid";
         r.Conditions = {Cond("number", "greater", nullopt, nullopt, -1, false, "x")};
         return r;
       }(),
       nullopt, 50, {50, nullopt, "", false}},
  });
}

// The conditions describe good values, and one that holds is enough. A delta is the difference
// from the previous value (95 - 100 = -5), and a rate is that difference in percent of it (100 to
// 104 is 4). A condition that is misspelt or lacks a bound counts as not holding, so a list of
// nothing but such conditions rejects the value, whereas an empty list accepts it.
TEST(RangeTest, ValidMethodAcceptsOnTheFirstConditionThatHolds) {
  RunRangeCases({
      {"no conditions", ByConditions("valid", {}, "discard"), nullopt, 5, {5, nullopt, "", true}},
      {"absent conditions",
       [] {
         // Conditions is not assigned here, unlike the empty list in the case above, and both must
         // accept the value.
         entity::Range r;
         r.Method = "valid";
         r.Active = "discard";
         return r;
       }(),
       nullopt, 5, {5, nullopt, "", true}},
      {"number range holds", ByConditions("valid", {Cond("number", "range", 0, 10)}, "discard"), nullopt, 10,
       {10, nullopt, "", true}},
      {"second holds", ByConditions("valid", {Cond("number", "less", nullopt, nullopt, 0), Cond("number", "greater", nullopt, nullopt, 5)}, "discard"),
       nullopt, 6, {6, nullopt, "", true}},
      {"delta holds", ByConditions("valid", {Cond("delta", "range", -10, 10)}, "discard"), 100, 95,
       {95, nullopt, "", true}},
      {"rate holds", ByConditions("valid", {Cond("rate", "range", -5, 5)}, "discard"), 100, 104,
       {104, nullopt, "", true}},
      {"letter case: skipped", ByConditions("valid", {Cond("Number", "range", 0, 10)}, "discard"), nullopt, 5,
       {nullopt, nullopt, "", true}},
      {"condition letter case: skipped", ByConditions("valid", {Cond("number", "Range", 0, 10)}, "discard"), nullopt,
       5, {nullopt, nullopt, "", true}},
      {"bound missing: skipped", ByConditions("valid", {Cond("number", "range", 0, nullopt)}, "discard"), nullopt, 5,
       {nullopt, nullopt, "", true}},
  });
}

// An unknown Active acts like "discard" here, a missing fixed value yields nothing, and "latest"
// without a previous value falls back to the current one. InvalidAction is separate: exactly
// "save" also puts the rejected value in rawValue, whatever newValue became. A rate against a
// previous 0 has no meaning, so that condition is skipped and "latest" returns the 0.
TEST(RangeTest, ValidMethodActiveDecidesForAnInvalidValue) {
  // 11 lies just outside 0 to 10. The default mark makes no difference in these cases, since none
  // of them uses "boundary".
  auto number = [] { return std::vector{Cond("number", "range", 0, 10, nullopt, true)}; };
  RunRangeCases({
      {"fixed", ByConditions("valid", number(), "fixed", "", 7), nullopt, 11, {7, nullopt, "", true}},
      {"fixed without value", ByConditions("valid", number(), "fixed"), nullopt, 11, {nullopt, nullopt, "", true}},
      {"latest", ByConditions("valid", number(), "latest"), 3, 11, {3, nullopt, "", true}},
      {"latest without previous", ByConditions("valid", number(), "latest"), nullopt, 11,
       {11, nullopt, "", true}},
      {"discard with save", ByConditions("valid", number(), "discard", "save"), nullopt, 11, {nullopt, 11, "", true}},
      {"unknown active", ByConditions("valid", number(), "other", "save"), nullopt, 11, {nullopt, 11, "", true}},
      {"save letter case", ByConditions("valid", number(), "discard", "Save"), nullopt, 11,
       {nullopt, nullopt, "", true}},
      // A rate without previous value is skipped; nothing holds.
      {"rate without previous, latest, save", ByConditions("valid", {Cond("rate", "range", -5, 5)}, "latest", "save"),
       nullopt, 50, {50, 50, "", true}},
      {"rate without previous, latest", ByConditions("valid", {Cond("rate", "range", -5, 5)}, "latest"), nullopt, 50,
       {50, nullopt, "", true}},
      {"rate with previous zero is skipped", ByConditions("valid", {Cond("rate", "range", -5, 5)}, "latest"), 0, 50,
       {0, nullopt, "", true}},
  });
}

// The nearest limit of the marked condition is turned back into a value: a rate limit of 5 on a
// previous 100 gives 105, a delta limit of -10 gives 90, and "less than -10 percent" on 200 gives
// 180. If several conditions are marked, the last one counts. When that one is a delta without a
// previous value, the current value is returned; without a marked condition, or with a bound
// missing from it, there is no value.
TEST(RangeTest, ValidMethodBoundaryComesFromTheDefaultCondition) {
  RunRangeCases({
      {"rate range above", ByConditions("valid", {Cond("rate", "range", -5, 5, nullopt, true)}, "boundary"), 100, 110,
       {105, nullopt, "", true}},
      {"rate range below", ByConditions("valid", {Cond("rate", "range", -5, 5, nullopt, true)}, "boundary"), 100, 80,
       {95, nullopt, "", true}},
      {"delta range below", ByConditions("valid", {Cond("delta", "range", -10, 10, nullopt, true)}, "boundary"), 100,
       80, {90, nullopt, "", true}},
      {"delta range above", ByConditions("valid", {Cond("delta", "range", -10, 10, nullopt, true)}, "boundary"), 0.1,
       20.2, {10.1, nullopt, "", true}},
      {"number range above", ByConditions("valid", {Cond("number", "range", 0, 100, nullopt, true)}, "boundary"),
       nullopt, 120, {100, nullopt, "", true}},
      {"number greater", ByConditions("valid", {Cond("number", "greater", nullopt, nullopt, 50, true)}, "boundary"),
       nullopt, 10, {50, nullopt, "", true}},
      {"delta greater", ByConditions("valid", {Cond("delta", "greater", nullopt, nullopt, 5, true)}, "boundary"), 100,
       103, {105, nullopt, "", true}},
      {"rate less", ByConditions("valid", {Cond("rate", "less", nullopt, nullopt, -10, true)}, "boundary"), 200, 190,
       {180, nullopt, "", true}},
      {"delta without previous: the value", ByConditions("valid", {Cond("delta", "range", -1, 1, nullopt, true)}, "boundary", "save"),
       nullopt, 7, {7, 7, "", true}},
      {"no default condition", ByConditions("valid", {Cond("number", "range", 0, 1)}, "boundary"), nullopt, 7,
       {nullopt, nullopt, "", true}},
      {"number range default, bound missing",
       ByConditions("valid", {Cond("number", "range", 0, nullopt, nullopt, true), Cond("number", "less", nullopt, nullopt, 0)},
                    "boundary"),
       nullopt, 7, {nullopt, nullopt, "", true}},
      {"last marked condition wins, even when skipped",
       ByConditions("valid",
                    {Cond("number", "range", 0, 1, nullopt, true), Cond("number", "range", 0, 5, nullopt, true),
                     Cond("delta", "range", -1, 1, nullopt, true), Cond("number", "range", 100, 200)},
                    "boundary"),
       nullopt, 7, {7, nullopt, "", true}},
      {"marked condition before the others",
       ByConditions("valid", {Cond("number", "range", 0, 5, nullopt, true), Cond("number", "range", 100, 200)},
                    "boundary"),
       nullopt, 7, {5, nullopt, "", true}},
  });
}

// Here the conditions describe bad values, so a value that meets none passes, and nothing is kept
// in rawValue even with "save". The limits of "greater" are exclusive: from 100, a step to 120 is
// exactly 20 percent and passes, while 121 is labelled.
TEST(RangeTest, InvalidMethodLabelsTheFirstConditionThatHolds) {
  // 50 meets both conditions, so the label "too high" shows that the first one in the list
  // decides. The second is marked as default to show that "boundary" still yields no value under
  // this method.
  auto both_hold = [] {
    return std::vector{Cond("number", "greater", nullopt, nullopt, 10, false, "too high"),
                       Cond("number", "range", 0, 100, nullopt, true, "in range")};
  };
  RunRangeCases({
      {"no conditions", ByConditions("invalid", {}, "discard"), nullopt, 5, {5, nullopt, "", true}},
      {"none holds", ByConditions("invalid", both_hold(), "discard", "save"), nullopt, -5, {-5, nullopt, "", true}},
      {"boundary drops, label and raw kept", ByConditions("invalid", both_hold(), "boundary", "save"), nullopt, 50,
       {nullopt, 50, "too high", true}},
      {"fixed", ByConditions("invalid", both_hold(), "fixed", "", 1.5), nullopt, 50, {1.5, nullopt, "too high", true}},
      {"fixed without value", ByConditions("invalid", both_hold(), "fixed"), nullopt, 50,
       {nullopt, nullopt, "too high", true}},
      {"latest", ByConditions("invalid", both_hold(), "latest"), 9, 50, {9, nullopt, "too high", true}},
      {"latest without previous", ByConditions("invalid", both_hold(), "latest"), nullopt, 50,
       {50, nullopt, "too high", true}},
      {"discard", ByConditions("invalid", both_hold(), "discard"), nullopt, 50, {nullopt, nullopt, "too high", true}},
      {"rate holds", ByConditions("invalid", {Cond("rate", "greater", nullopt, nullopt, 20, false, "jump")}, "discard"),
       100, 121, {nullopt, nullopt, "jump", true}},
      {"rate at the threshold does not hold",
       ByConditions("invalid", {Cond("rate", "greater", nullopt, nullopt, 20, false, "jump")}, "discard"), 100, 120,
       {120, nullopt, "", true}},
  });
}

// Calls the two condition checks without Range in front, so their own result types are compared
// whole. The one for valid conditions has no label.
TEST(RangeTest, InternalOperationsMatchRange) {
  auto r = ByConditions("invalid", {Cond("number", "less", nullopt, nullopt, 0, false, "negative")}, "discard", "save");
  // -1 meets "less than 0", which makes it invalid: the value is dropped, the label is set and
  // "save" keeps the raw number.
  EXPECT_EQ(invalidConditions(r, nullopt, D(-1)), (InvalidConditionsResult{nullopt, -1.0, "negative", true}));
  auto v = ByConditions("valid", {Cond("number", "less", nullopt, nullopt, 0)}, "discard", "save");
  // The same condition now describes good values, and 1 fails it, so the value is dropped and kept
  // as raw.
  EXPECT_EQ(conditions(v, nullopt, D(1)), (ConditionsResult{nullopt, 1.0, true}));
  // Without a current value the result equals a default one, so "save" has nothing to keep.
  EXPECT_EQ(conditions(v, nullopt, nullopt), (ConditionsResult{}));
}

TEST(RangeTest, ConfiguredDoublesAreReturnedThemselves) {
  // 0.1 + 0.2 is not a double that any decimal sum returns: only the configured one is.
  auto r = Simple(0, 100, "fixed", 0.30000000000000004);
  // 200 is above the maximum of 100, which makes the fixed value the result.
  auto got = Range(r, nullopt, D(200));
  EXPECT_EQ(got.newValue, 0.30000000000000004);
}

// The product 1e600 is held exactly as a decimal. Range has no range to apply here, so what is
// tested is the conversion to double, which overflows to infinity instead of failing or dropping
// the value.
TEST(RangeTest, ResultTooLargeForADoubleIsInfinite) {
  entity::Tag tag;
  tag.Mod = 1e300;
  auto got = Range(nullopt, nullopt, Value(tag, D(1e300)));
  EXPECT_EQ(got.newValue, std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace rowcast::convert
