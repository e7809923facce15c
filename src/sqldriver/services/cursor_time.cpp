/*
 * Converts between the text or number a database gives for a time and an absl::Time. TimeOfValue
 * picks the reading by the value's kind and hands strings to ParseDbTime; FormatDbTime writes a
 * time back, using TypeHasZone to choose between UTC and the configured zone.
 */
#include "sqldriver/services/cursor_time.h"

#include "sdk/base/ascii.h"

namespace rowcast::services {

bool IsTimeType(std::string_view type) {
  const std::string t = ascii::ToUpper(std::string(type));
  // Tested first, so an interval type is refused even if its name also holds DATE or TIMESTAMP.
  if (t.find("INTERVAL") != std::string::npos) return false;
  return t == "TIMESTAMP" || t == "TIMESTAMPTZ" || t == "DATE" || t == "DATETIME" || t == "DATETIME2" ||
         t == "SMALLDATETIME" || t == "DATETIMEOFFSET" || t.find("DATE") != std::string::npos ||
         t.find("TIMESTAMP") != std::string::npos;
}

bool TypeHasZone(std::string_view type) {
  const std::string t = ascii::ToUpper(std::string(type));
  // "TIMESTAMP WITHOUT TIME ZONE" does not contain this phrase and so counts as having no zone.
  return t == "TIMESTAMPTZ" || t == "DATETIMEOFFSET" || t.find("WITH TIME ZONE") != std::string::npos;
}

std::optional<absl::Time> ParseDbTime(std::string_view text, const absl::TimeZone& zone) {
  std::string s(text);
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  std::string error;
  absl::Time t;
  // A bare date becomes midnight in `zone`.
  if (s.size() == 10) {
    if (absl::ParseTime("%Y-%m-%d", s, zone, &t, &error)) return t;
    return std::nullopt;
  }
  // The zone, when there is one, follows the seconds (and their fraction).
  std::size_t at = 19;
  while (at < s.size() && (s[at] == '.' || (s[at] >= '0' && s[at] <= '9'))) ++at;
  // In "2024-05-01 10:00:00.5+02" the scan starts at 19, just after the seconds, and stops at 21,
  // leaving "+02", which becomes "+02:00". An offset in the text takes precedence over `zone`.
  if (at < s.size()) {
    std::string offset = s.substr(at);
    if (offset == "Z") offset = "+00:00";
    else if (offset.size() == 3) offset += ":00";  // PostgreSQL's +02
    if (absl::ParseTime("%Y-%m-%d %H:%M:%E*S%Ez", s.substr(0, at) + offset, zone, &t, &error)) return t;
    return std::nullopt;
  }
  if (absl::ParseTime("%Y-%m-%d %H:%M:%E*S", s, zone, &t, &error)) return t;
  return std::nullopt;
}

std::optional<absl::Time> TimeOfValue(const Value& v, const absl::TimeZone& zone) {
  if (const std::string* text = v.get_if<std::string>()) return ParseDbTime(*text, zone);
  if (const std::int64_t* ms = v.get_if<std::int64_t>()) return absl::FromUnixMillis(*ms);
  if (const Time* t = v.get_if<Time>()) return absl::FromUnixNanos(t->time_since_epoch().count());
  return std::nullopt;
}

std::string FormatDbTime(absl::Time t, std::string_view type, const absl::TimeZone& zone) {
  // The literal +00:00 is right only because the time is formatted in UTC.
  if (TypeHasZone(type)) return absl::FormatTime("%Y-%m-%d %H:%M:%E6S+00:00", t, absl::UTCTimeZone());
  return absl::FormatTime("%Y-%m-%d %H:%M:%E6S", t, zone);
}

}  // namespace rowcast::services
