/*
 * Pins down the text form of durations in both directions, including exact error messages.
 * ParseDuration and ParseSettingsDuration differ on a number without a unit, and FormatDuration
 * picks its units by the size of the value. Durations are compared as whole nanoseconds, so a
 * rounding slip of one nanosecond fails a test.
 */
#include "sdk/base/duration.h"

#include <gtest/gtest.h>

namespace rowcast {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, ParsesGoSyntax) {
  // The longest text equals 9223372036854775807 ns, the largest count an int64 holds, and must
  // parse without overflow or rounding.
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"5s", seconds(5)},
      {"600s", seconds(600)},
      {"1m30s", seconds(90)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"-2h45m", -(hours(2) + minutes(45))},
      {"1us", nanoseconds(1000)},
      {"1\xC2\xB5s", nanoseconds(1000)},
      {".5s", milliseconds(500)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT rather than EXPECT: the next line dereferences the result, which needs a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationTest, RejectsMalformedText) {
  // The last text is one nanosecond above the int64 maximum, so it must be refused instead of
  // wrapping to a negative duration.
  for (const char* text : {"", "5", "s", "5x", "1.s.", "--5s", " 5s", "5s ", "2562047h47m16.854775808s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
  EXPECT_EQ(ParseDuration("5x").error().text(), "time: unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(ParseDuration("5").error().text(), "time: missing unit in duration \"5\"");
}

TEST(DurationTest, SettingsValueWithoutUnitCountsNanoseconds) {
  // The same "5" that ParseDuration rejects for its missing unit is accepted here.
  EXPECT_EQ(*ParseSettingsDuration("5"), nanoseconds(5));
  EXPECT_EQ(*ParseSettingsDuration("5s"), seconds(5));
  EXPECT_FALSE(ParseSettingsDuration("five").has_value());
}

TEST(DurationTest, FormatsLikeGo) {
  EXPECT_EQ(FormatDuration(Duration(0)), "0s");
  EXPECT_EQ(FormatDuration(seconds(5)), "5s");
  EXPECT_EQ(FormatDuration(seconds(600)), "10m0s");
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  // Once hours appear, zero minutes are still written: 2 h plus 1500 ms gives "2h0m1.5s".
  EXPECT_EQ(FormatDuration(hours(2) + milliseconds(1500)), "2h0m1.5s");
  // Below one second a single unit carries the fraction: 1,500,000 ns becomes "1.5ms", not
  // "1ms500us".
  EXPECT_EQ(FormatDuration(milliseconds(1) + nanoseconds(500000)), "1.5ms");
  EXPECT_EQ(FormatDuration(nanoseconds(5)), "5ns");
  EXPECT_EQ(FormatDuration(nanoseconds(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(FormatDuration(-seconds(1)), "-1s");
}

}  // namespace
}  // namespace rowcast
