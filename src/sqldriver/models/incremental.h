// The `incremental` block of a table's (or a device's own) settings: how a
// history table is read row by row in the order of a cursor, each row once.
//
//   "incremental": {"columns": ["ts", "id"], "lag": "5s", "batch": 10000,
//                   "start": "earliest", "timeColumn": "ts", "timeZone": "UTC"}
//
//   columns     required; one or more result columns whose values, compared as
//               a tuple in this order, grow with every new row.
//   lag         duration (Go syntax, "5s", "1m30s"), default 0: when the first
//               cursor column is a point in time, rows newer than the
//               database's own now minus lag wait for a later tick.
//   batch       rows per query, default 10000; must be above 0.
//   start       where a table without a stored cursor begins: "earliest"
//               (default), "latest", or a list of one value per column.
//   timeColumn  optional; the column whose time becomes the sample's time.
//   timeZone    IANA name, default "UTC": how a time without a zone is read.
//
// Keys match without regard to letter case, as everywhere in the
// configuration; unknown keys are ignored. The block is kept as its JSON text
// when the configuration is decoded and checked only here, so that a bad block
// refuses its own table and nothing else. Every error names the member
// ("incremental.batch: ..."). Whether the named columns exist is known only
// once the statement has run; the job checks that.
//
// Pure functions; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/json_reader.h"
#include "sdk/base/value.h"

namespace rowcast::models {

inline constexpr std::int64_t kDefaultIncrementalBatch = 10000;

// The block as the document has it: its JSON text, empty when absent (or null).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
};
Status Read(const json::Document& j, const json::Path& path, RawJson& out);

enum class StartAt { kEarliest, kLatest, kValues };

struct IncrementalBlock {
  std::vector<std::string> columns;
  std::chrono::microseconds lag{0};
  std::int64_t batch = kDefaultIncrementalBatch;
  StartAt start = StartAt::kEarliest;
  // With StartAt::kValues: one per column, an int64, a double or a text.
  std::vector<Value> startValues;
  std::string timeColumn;
  std::string timeZone = "UTC";
};

// The checked block; an error names the member that is wrong.
Result<IncrementalBlock> ParseIncremental(std::string_view text);

}  // namespace rowcast::models
