// RFC 3339 time stamps in the process's local time zone ("Z" when the local
// offset is zero), as used by log records, alarm messages and JSON times.
//
// The local-time conversion is cached per thread and second, so formatting on
// a hot path costs no system time-zone lookup for most calls.
// Thread-safe.
#pragma once

#include <string>

#include "sdk/base/value.h"

namespace rowcast {

enum class TimeFraction {
  kNone,     // 2024-05-06T10:11:12+08:00
  kMillis,   // 2024-05-06T10:11:12.340+08:00 (always three digits)
  kTrimmed,  // 2024-05-06T10:11:12.34+08:00 (up to nine digits, trailing zeros dropped)
};

void AppendRFC3339(std::string& out, Time t, TimeFraction fraction);
std::string FormatRFC3339(Time t, TimeFraction fraction);

// "2024/05/06 10:11:12" in local time: the plain process logger's prefix.
std::string FormatLocalStamp(Time t);
// "2024-05-06 10:11:12" in local time: the time of driver log lines.
std::string FormatLocalDateTime(Time t);

}  // namespace rowcast
