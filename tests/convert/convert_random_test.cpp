// Convert computes most samples in 64-bit decimals and falls back to the
// exact Decimal path when a number outgrows them. On random tags, raw
// numbers and previous values, from sensor-like to extreme, its result must
// be exactly that of Value and Range.
#include "sdk/convert/convert.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

namespace rowcast::convert {
namespace {

class Samples {
 public:
  explicit Samples(std::uint64_t seed) : rng_(seed) {}

  // A number as configurations and sensors have them: mostly short decimals
  // and integers, sometimes huge, tiny or long ones.
  double Number() {
    switch (Pick(10)) {
      case 0: return Long();
      case 1: return Extreme();
      case 2: return static_cast<double>(static_cast<std::int64_t>(rng_()) >> Pick(64));
      case 3: return 0;
      default: return Short();
    }
  }
  std::optional<double> Maybe() { return Pick(5) == 0 ? std::nullopt : std::optional(Number()); }

  RawNumber Raw() {
    switch (Pick(5)) {
      case 0: return static_cast<std::int64_t>(rng_()) >> Pick(64);
      case 1: return static_cast<float>(Number());
      case 2: return static_cast<std::uint64_t>(rng_() >> Pick(64));
      default: return Number();
    }
  }

  entity::Tag Tag() {
    entity::Tag tag;
    if (Pick(3)) tag.TagValue = entity::TagValue{Maybe(), Maybe(), Maybe(), Maybe()};
    if (Pick(2)) tag.Fixed = static_cast<std::int32_t>(Pick(25)) - 6;
    if (Pick(2)) tag.Mod = Number();
    if (Pick(5)) tag.Range = Range();
    return tag;
  }

 private:
  std::uint64_t Pick(std::uint64_t n) { return rng_() % n; }

  double Short() {
    static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e6};
    auto n = static_cast<double>(static_cast<std::int64_t>(Pick(2000001)) - 1000000);
    return n / kScale[Pick(6)];
  }
  double Long() { return Short() / 3.0; }
  double Extreme() {
    for (;;) {
      double d = std::bit_cast<double>(rng_());
      if (std::isfinite(d)) return d;
    }
  }

  entity::Range Range() {
    entity::Range r;
    r.Method = Pick(2) ? "valid" : "invalid";
    if (Pick(3) == 0) {
      r.MinValue = Maybe();
      r.MaxValue = Maybe();
    }
    std::vector<entity::RangeCondition> conditions;
    for (std::uint64_t i = Pick(4); i > 0; --i) {
      static const char* kModes[] = {"number", "rate", "delta"};
      static const char* kConditions[] = {"range", "greater", "less"};
      conditions.push_back({kModes[Pick(3)], kConditions[Pick(3)], Maybe(), Maybe(), Maybe(), Pick(2) == 0,
                            "label" + std::to_string(i)});
    }
    r.Conditions = std::move(conditions);
    static const char* kActives[] = {"fixed", "latest", "discard", "boundary"};
    r.Active = kActives[Pick(4)];
    r.FixedValue = Maybe();
    r.InvalidAction = Pick(2) ? "save" : "";
    return r;
  }

  std::mt19937_64 rng_;
};

std::optional<Decimal> DecimalOf(const RawNumber& raw) {
  if (const auto* i = std::get_if<std::int64_t>(&raw)) return Decimal::FromInt(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&raw)) return Decimal::FromUint(*u);
  if (const auto* f = std::get_if<float>(&raw)) return Decimal::FromFloat(*f);
  return Decimal::FromDouble(std::get<double>(raw));
}

TEST(ConvertRandomTest, ConvertIsValueThenRange) {
  Samples gen(20261216);
  for (int i = 0; i < 200000; ++i) {
    const entity::Tag tag = gen.Tag();
    const RawNumber raw = gen.Raw();
    const std::optional<double> previous = gen.Maybe();
    const std::optional<Decimal> rawDecimal = DecimalOf(raw);
    const std::optional<Decimal> preDecimal = previous ? Decimal::FromDouble(*previous) : std::nullopt;
    const RangeResult want =
        rawDecimal ? Range(tag.Range, preDecimal, Value(tag, *rawDecimal)) : RangeResult{};
    const RangeResult got = Convert(tag, raw, previous);
    // Compared bit for bit: -0 and 0 are different messages.
    auto bits = [](const std::optional<double>& v) { return v ? std::optional(std::bit_cast<std::uint64_t>(*v)) : std::nullopt; };
    ASSERT_EQ(bits(got.newValue), bits(want.newValue)) << "sample " << i;
    ASSERT_EQ(bits(got.rawValue), bits(want.rawValue)) << "sample " << i;
    ASSERT_EQ(got.invalidType, want.invalidType) << "sample " << i;
    ASSERT_EQ(got.isSave, want.isSave) << "sample " << i;
  }
}

TEST(ConvertRandomTest, NonFiniteRawGivesNothingAndNonFinitePreviousCountsAsNone) {
  entity::Tag tag;
  tag.Range = entity::Range{"valid", std::nullopt, std::nullopt,
                            std::vector<entity::RangeCondition>{{"delta", "less", std::nullopt, std::nullopt, 5, false, ""}},
                            "latest", std::nullopt, "save"};
  EXPECT_EQ(Convert(tag, std::nan(""), 1.0), RangeResult{});
  EXPECT_EQ(Convert(tag, HUGE_VALF, 1.0), RangeResult{});
  // Without a previous value the delta condition is skipped: the value is
  // invalid, "latest" has nothing older to publish, and the rejected value is saved beside it.
  EXPECT_EQ(Convert(tag, 100.0, INFINITY), (RangeResult{100.0, 100.0, "", true}));
  EXPECT_EQ(Convert(tag, 3.0, 1.0), (RangeResult{3.0, std::nullopt, "", true}));
}

}  // namespace
}  // namespace rowcast::convert
