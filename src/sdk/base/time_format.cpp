/*
 * Turns a time point into local-time text by splitting it into whole seconds and nanoseconds,
 * looking up the calendar fields for the seconds, and appending digits by hand. The lookup result
 * is kept per thread, so repeated stamps within one second reuse it.
 */
#include "sdk/base/time_format.h"

#include <cstdio>
#include <climits>
#include <ctime>
#include <utility>

namespace rowcast {
namespace {

// INT64_MIN marks an empty cache: a 64-bit nanosecond count divided down to seconds can never
// reach it.
struct LocalSecond {
  std::int64_t unix_seconds = INT64_MIN;
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
};

// Broken-down local time of a whole second, cached per thread.
const LocalSecond& Local(std::int64_t unix_seconds) {
  // Callers get a reference into this cache, so it holds only until the same thread asks for
  // another second.
  thread_local LocalSecond cache;
  if (cache.unix_seconds != unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    localtime_r(&t, &cache.tm);
    cache.offset = cache.tm.tm_gmtoff;
    cache.unix_seconds = unix_seconds;
  }
  return cache;
}

// Expects 0 to 99; a larger value would yield a character that is not a digit.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void Append4(std::string& out, int v) {
  Append2(out, v / 100);
  Append2(out, v % 100);
}

std::pair<std::int64_t, std::int64_t> Split(Time t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 are moved down to keep the fraction
  // non-negative: -1 ns becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  return {sec, frac};
}

}  // namespace

void AppendRFC3339(std::string& out, Time t, TimeFraction fraction) {
  auto [sec, nanos] = Split(t);
  const LocalSecond& local = Local(sec);
  const std::tm& tm = local.tm;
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
  if (fraction == TimeFraction::kMillis) {
    char buf[8];
    // Cuts rather than rounds, so 999999999 ns gives .999 and never spills into the next second.
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(nanos / 1'000'000));
    out += buf;
  } else if (fraction == TimeFraction::kTrimmed && nanos != 0) {
    char buf[16];
    // 340000000 ns prints as .340000000 and is trimmed to .34. The nonzero check above guarantees
    // a digit that stops the trimming before the dot.
    int n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  long offset = local.offset;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the divisions work on the magnitude: -12600 gives -03:30.
  if (offset < 0) offset = -offset;
  Append2(out, static_cast<int>(offset / 3600));
  out += ':';
  Append2(out, static_cast<int>(offset / 60 % 60));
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
