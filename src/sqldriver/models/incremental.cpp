/*
 * Turns the JSON of an incremental settings block into a checked IncrementalBlock, in two steps.
 * While the configuration is decoded, Read only makes sure the member is an object and keeps it as
 * text. ParseIncremental later parses that text, looks up each member by key and hands it to a
 * reader that applies the default or refuses the value. The readers treat an absent member and a
 * JSON null alike. The first refusal ends the parse, so no partly filled block reaches the caller.
 */
#include "sqldriver/models/incremental.h"

#include <absl/time/time.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "sdk/base/ascii.h"
#include "sdk/base/duration.h"

namespace rowcast::models {
namespace {

using json::Document;

// Yields an unexpected rather than a Result, so the same call can be returned from functions
// giving a Result of any type or a plain Status.
std::unexpected<Error> Bad(std::string_view member, std::string_view why) {
  return Fail(fmt::format("incremental.{}: {}", member, why));
}

// The member `key` of `block`, matched as the configuration's keys are: an
// exact match first, else without regard to letter case (the last such wins).
const Document* Member(const Document& block, std::string_view key) {
  const Document* folded = nullptr;
  for (const auto& [name, value] : block.items()) {
    if (name == key) return &value;
    if (ascii::EqualFold(name, key)) folded = &value;
  }
  return folded;
}

Result<std::vector<std::string>> ReadColumns(const Document* j) {
  if (j == nullptr || j->is_null()) return Bad("columns", "is required");
  if (!j->is_array()) return Bad("columns", "must be a list of column names");
  if (j->empty()) return Bad("columns", "must name at least one column");
  std::vector<std::string> out;
  for (const Document& item : *j) {
    // The type test must come first: get_ref throws when the item is not a string.
    if (!item.is_string() || item.get_ref<const std::string&>().empty())
      return Bad("columns", "every entry must be a column name");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::chrono::microseconds> ReadLag(const Document* j) {
  if (j == nullptr || j->is_null()) return std::chrono::microseconds(0);
  if (!j->is_string()) return Bad("lag", "must be a duration text such as \"5s\"");
  Result<Duration> d = ParseDuration(j->get_ref<const std::string&>());
  if (!d) return Bad("lag", fmt::format("\"{}\" is not a duration", j->get_ref<const std::string&>()));
  if (d->count() < 0) return Bad("lag", "must not be negative");
  // The cast truncates, so any part of the lag finer than a microsecond is dropped.
  return std::chrono::duration_cast<std::chrono::microseconds>(*d);
}

Result<std::int64_t> ReadBatch(const Document* j) {
  if (j == nullptr || j->is_null()) return kDefaultIncrementalBatch;
  if (j->is_number_integer()) {
    // An unsigned value above the int64 maximum would turn negative when read as int64 and be
    // refused as not above 0. It is capped instead: 9223372036854775808 becomes
    // 9223372036854775807.
    const std::int64_t n = j->is_number_unsigned() && j->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()
                               ? std::numeric_limits<std::int64_t>::max()
                               : j->get<std::int64_t>();
    if (n <= 0) return Bad("batch", fmt::format("must be above 0 (is {})", n));
    return n;
  }
  // A number written with an exponent or a fraction arrives here: 1e4 gives 10000 and 2.5 is
  // refused. The 1e15 limit keeps the cast to int64 in range and exact.
  if (j->is_number_float()) {
    const double d = j->get<double>();
    if (d != std::floor(d) || d > 1e15) return Bad("batch", "must be a whole number of rows");
    if (d <= 0) return Bad("batch", fmt::format("must be above 0 (is {})", d));
    return static_cast<std::int64_t>(d);
  }
  return Bad("batch", "must be a number of rows");
}

// A start value as it is bound: whole numbers as int64, others as given.
Result<Value> ReadStartValue(const Document& j) {
  // is_number_integer is also true for unsigned numbers, hence the second test. The parser stores
  // 7 as unsigned and -7 as signed; both end up as int64, and only a value above the int64 maximum
  // stays uint64.
  if (j.is_number_integer() && !j.is_number_unsigned()) return Value(j.get<std::int64_t>());
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Value(j.get<std::uint64_t>());
    return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
  }
  if (j.is_number_float()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  return Bad("start", "values must be numbers or texts");
}

// An absent start and "earliest" leave `out` untouched, relying on its default of kEarliest. The
// two words are matched with their exact letter case, unlike the keys.
Status ReadStart(const Document* j, std::size_t columns, IncrementalBlock& out) {
  if (j == nullptr || j->is_null()) return {};
  if (j->is_string()) {
    const std::string& text = j->get_ref<const std::string&>();
    if (text == "earliest") return {};
    if (text == "latest") {
      out.start = StartAt::kLatest;
      return {};
    }
    return Bad("start", fmt::format("must be \"earliest\", \"latest\" or a list of values (is \"{}\")", text));
  }
  if (!j->is_array()) return Bad("start", "must be \"earliest\", \"latest\" or a list of values");
  // With columns ["ts", "id"], a start of ["2024-01-01", 5] gives a text and an int64, while [5]
  // is refused as "2, has 1".
  if (j->size() != columns)
    return Bad("start", fmt::format("must hold one value per cursor column ({}, has {})", columns, j->size()));
  for (const Document& item : *j) {
    Result<Value> v = ReadStartValue(item);
    if (!v) return Fail(v.error());
    out.startValues.push_back(std::move(*v));
  }
  out.start = StartAt::kValues;
  return {};
}

// The fallback stands in for an absent or null member only. An empty text is returned as it is, so
// an empty timeColumn equals none, but an empty timeZone goes on to CheckZone and is refused.
Result<std::string> ReadText(const Document* j, std::string_view member, std::string fallback) {
  if (j == nullptr || j->is_null()) return fallback;
  if (!j->is_string()) return Bad(member, "must be a text");
  return j->get<std::string>();
}

// The loaded zone is discarded; the block keeps just the name.
Status CheckZone(const std::string& zone) {
  absl::TimeZone tz;
  if (zone.empty() || !absl::LoadTimeZone(zone, &tz)) return Bad("timeZone", fmt::format("unknown time zone \"{}\"", zone));
  return {};
}

}  // namespace

// Null leaves the text empty, which marks the block as absent. An empty object is kept as "{}", so
// it counts as present and is later refused for its missing columns.
Status Read(const json::Document& j, const json::Path& path, RawJson& out) {
  if (j.is_null()) {
    out.text.clear();
    return {};
  }
  if (!j.is_object()) return Fail(json::TypeError(j, path, "object"));
  out.text = j.dump();
  return {};
}

Result<IncrementalBlock> ParseIncremental(std::string_view text) {
  Result<Document> doc = json::Parse(text);
  if (!doc) return Fail(fmt::format("incremental: {}", doc.error().text()));
  if (!doc->is_object()) return Fail("incremental: must be an object");
  IncrementalBlock block;
  Result<std::vector<std::string>> columns = ReadColumns(Member(*doc, "columns"));
  if (!columns) return Fail(columns.error());
  block.columns = std::move(*columns);
  Result<std::chrono::microseconds> lag = ReadLag(Member(*doc, "lag"));
  if (!lag) return Fail(lag.error());
  block.lag = *lag;
  Result<std::int64_t> batch = ReadBatch(Member(*doc, "batch"));
  if (!batch) return Fail(batch.error());
  block.batch = *batch;
  // The columns must already be in the block, because their number decides how many start values
  // are accepted.
  if (Status s = ReadStart(Member(*doc, "start"), block.columns.size(), block); !s) return Fail(s.error());
  Result<std::string> time_column = ReadText(Member(*doc, "timeColumn"), "timeColumn", "");
  if (!time_column) return Fail(time_column.error());
  block.timeColumn = std::move(*time_column);
  Result<std::string> zone = ReadText(Member(*doc, "timeZone"), "timeZone", "UTC");
  if (!zone) return Fail(zone.error());
  if (Status s = CheckZone(*zone); !s) return Fail(s.error());
  block.timeZone = std::move(*zone);
  return block;
}

}  // namespace rowcast::models
