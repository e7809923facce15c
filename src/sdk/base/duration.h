// Durations in Go syntax: "300ms", "1.5h", "1m30s", "-2h45m".
//
// ParseDuration accepts a sequence of decimal numbers, each with an optional
// fraction and a unit suffix (ns, us, µs, μs, ms, s, m, h), with an optional
// leading sign; "0" alone is zero. A settings value that is a bare number (no
// unit anywhere) counts nanoseconds: ParseSettingsDuration handles that case.
// FormatDuration writes Go's canonical form ("1m30s", "5s", "1.5ms", "0s").
//
// Pure functions, callable from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace rowcast {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
// As ParseDuration, except that a text made only of an optional sign and
// digits is a number of nanoseconds ("5" is 5ns).
Result<Duration> ParseSettingsDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace rowcast
