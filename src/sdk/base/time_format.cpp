/*
 * Turns a nanosecond time point into local-time text. Split cuts it into whole seconds and a
 * non-negative remainder, Local looks the second up in a per-thread cache, and the public
 * functions append the pieces. The RFC 3339 path copies text rendered once per second and adds
 * only the fraction, while FormatLocal takes just the broken-down time from the cache and writes
 * its digits on each call.
 */
#include "sdk/base/time_format.h"

#include <climits>
#include <ctime>
#include <utility>

namespace rowcast {
namespace {

// Holds for 0 to 99 only; a larger or negative `v` would give characters that are not digits.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void Append4(std::string& out, int v) {
  Append2(out, v / 100);
  Append2(out, v % 100);
}

struct LocalSecond {
  // Marks an empty cache: nanoseconds in 64 bits reach only about 9.2e9 seconds either way, so no
  // real time equals it.
  std::int64_t unix_seconds = INT64_MIN;
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  std::string rfc3339_second;  // "2024-05-06T10:11:12"
  std::string rfc3339_zone;    // "+08:00", or "Z"
};

void FormatSecond(LocalSecond& local) {
  const std::tm& tm = local.tm;
  std::string& out = local.rfc3339_second;
  out.clear();
  Append4(out, tm.tm_year + 1900);
  out += '-';
  Append2(out, tm.tm_mon + 1);
  out += '-';
  Append2(out, tm.tm_mday);
  out += 'T';
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
  std::string& zone = local.rfc3339_zone;
  zone.clear();
  long offset = local.offset;
  if (offset == 0) {
    zone += 'Z';
    return;
  }
  // The sign is written before the offset is made positive, since Append2 takes no negatives:
  // -12600 gives "-03:30".
  zone += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  Append2(zone, static_cast<int>(offset / 3600));
  zone += ':';
  Append2(zone, static_cast<int>(offset / 60 % 60));
}

// Broken-down local time of a whole second and its text, cached per thread:
// records logged within one second format it once.
const LocalSecond& Local(std::int64_t unix_seconds) {
  thread_local LocalSecond cache;
  if (cache.unix_seconds != unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    localtime_r(&t, &cache.tm);
    cache.offset = cache.tm.tm_gmtoff;
    cache.unix_seconds = unix_seconds;
    FormatSecond(cache);
  }
  // The reference is to this thread's cache, so the next call with another second overwrites what
  // it shows.
  return cache;
}

std::pair<std::int64_t, std::int64_t> Split(Time t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need rounding down: -1 ns becomes second
  // -1 and 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  return {sec, frac};
}

// ".ddddddddd" of `nanos` (below 1e9), its first `digits` digits.
void AppendFraction(std::string& out, std::int64_t nanos, int digits) {
  char buf[10];
  buf[0] = '.';
  // Filling from the right keeps leading zeros; digits beyond `digits` are cut, not rounded:
  // 5999999 with 3 digits gives ".005".
  for (int i = 9; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  out.append(buf, static_cast<std::size_t>(digits) + 1);
}

}  // namespace

void AppendRFC3339(std::string& out, Time t, TimeFraction fraction) {
  auto [sec, nanos] = Split(t);
  const LocalSecond& local = Local(sec);
  out += local.rfc3339_second;
  if (fraction == TimeFraction::kMillis) {
    AppendFraction(out, nanos, 3);
  } else if (fraction == TimeFraction::kTrimmed && nanos != 0) {
    int digits = 9;
    // Ends only because `nanos` is not zero here. For 340000000 it drops seven zeros, leaving 2
    // digits: ".34".
    for (std::int64_t n = nanos; n % 10 == 0; n /= 10) --digits;
    AppendFraction(out, nanos, digits);
  }
  out += local.rfc3339_zone;
}

std::string FormatRFC3339(Time t, TimeFraction fraction) {
  std::string out;
  AppendRFC3339(out, t, fraction);
  return out;
}

namespace {
std::string FormatLocal(Time t, char date_sep) {
  const std::tm& tm = Local(Split(t).first).tm;
  std::string out;
  Append4(out, tm.tm_year + 1900);
  out += date_sep;
  Append2(out, tm.tm_mon + 1);
  out += date_sep;
  Append2(out, tm.tm_mday);
  out += ' ';
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
  return out;
}
}  // namespace

std::string FormatLocalStamp(Time t) { return FormatLocal(t, '/'); }
std::string FormatLocalDateTime(Time t) { return FormatLocal(t, '-'); }

}  // namespace rowcast
