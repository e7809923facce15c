// Times in cursors: the database's text forms of dates and times read as
// points in time, and points in time written back in a column's own form.
//
// A type name is a time when it is PostgreSQL's TIMESTAMP, TIMESTAMPTZ or
// DATE, MySQL's DATETIME, TIMESTAMP or DATE, SQL Server's DATETIME,
// DATETIME2, SMALLDATETIME or DATETIMEOFFSET, or SQLite's declared type
// holding DATE or TIME. Only TIMESTAMPTZ and DATETIMEOFFSET values carry
// their zone; every other is read in the configured zone.
//
// Texts: "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.fraction]" (or a T between),
// optionally followed by Z, +HH, +HH:MM or +HHMM. An integer value of a time
// column is taken as milliseconds since the epoch.
//
// Pure functions.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/base/value.h"

namespace rowcast::services {

bool IsTimeType(std::string_view type);
bool TypeHasZone(std::string_view type);

std::optional<absl::Time> ParseDbTime(std::string_view text, const absl::TimeZone& zone);
// A column value as a point in time; none for a value that is not one.
std::optional<absl::Time> TimeOfValue(const Value& v, const absl::TimeZone& zone);
// `t` in the form of a column of `type`: microseconds, with "+00:00" for a
// type with zone, else in `zone`.
std::string FormatDbTime(absl::Time t, std::string_view type, const absl::TimeZone& zone);

}  // namespace rowcast::services
