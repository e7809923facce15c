// Record and message time stamps: each fraction form, the offset of zones
// east and west of UTC and UTC itself, and times before 1970.
#include "sdk/base/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace rowcast {
namespace {

// A zone given as a POSIX rule, so no zone database is needed.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* was = std::getenv("TZ")) saved_ = was;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", saved_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string saved_;
};

Time At(std::int64_t unix_nanos) { return Time(std::chrono::nanoseconds(unix_nanos)); }

struct Case {
  const char* zone;
  std::int64_t nanos;
  TimeFraction fraction;
  const char* want;
};

TEST(TimeFormatTest, FormsOfTheStamp) {
  // Each case its own second: a thread keeps the text of the last second it formatted.
  const Case cases[] = {
      {"CST-8", 1714961472'340000000, TimeFraction::kNone, "2024-05-06T10:11:12+08:00"},
      {"CST-8", 1714961473'340000000, TimeFraction::kMillis, "2024-05-06T10:11:13.340+08:00"},
      {"CST-8", 1714961474'000000000, TimeFraction::kMillis, "2024-05-06T10:11:14.000+08:00"},
      {"CST-8", 1714961475'340000000, TimeFraction::kTrimmed, "2024-05-06T10:11:15.34+08:00"},
      {"CST-8", 1714961476'000000000, TimeFraction::kTrimmed, "2024-05-06T10:11:16+08:00"},
      {"CST-8", 1714961477'000000001, TimeFraction::kTrimmed, "2024-05-06T10:11:17.000000001+08:00"},
      {"CST-8", 1714961478'123456789, TimeFraction::kTrimmed, "2024-05-06T10:11:18.123456789+08:00"},
      {"CST-8", 1714961479'999999999, TimeFraction::kMillis, "2024-05-06T10:11:19.999+08:00"},
      {"UTC0", 1714961480'500000000, TimeFraction::kTrimmed, "2024-05-06T02:11:20.5Z"},
      {"EST5", 1714961481'250000000, TimeFraction::kMillis, "2024-05-05T21:11:21.250-05:00"},
      {"IST-5:30", 1714961482'000000000, TimeFraction::kNone, "2024-05-06T07:41:22+05:30"},
      {"UTC0", -1'500000000, TimeFraction::kTrimmed, "1969-12-31T23:59:58.5Z"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(FormatRFC3339(At(c.nanos), c.fraction), c.want) << c.zone << " " << c.nanos;
    std::string out = "prefix ";
    AppendRFC3339(out, At(c.nanos), c.fraction);
    EXPECT_EQ(out, std::string("prefix ") + c.want);
  }
}

TEST(TimeFormatTest, LocalStampsOfTheLogLines) {
  ZoneScope zone("CST-8");
  EXPECT_EQ(FormatLocalStamp(At(1714961500'340000000)), "2024/05/06 10:11:40");
  EXPECT_EQ(FormatLocalDateTime(At(1714961501'340000000)), "2024-05-06 10:11:41");
}

}  // namespace
}  // namespace rowcast
