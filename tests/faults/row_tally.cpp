/*
 * Fills a SQLite table with numbered rows and checks off those numbers as messages bring them
 * back. Add sorts each message into foreign, repeated or new, and only new ones take part in the
 * order check.
 */
#include "row_tally.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

namespace rowcast::testing {

void MakeRows(const std::string& file, int rows, int devices) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The recursive query counts from 1 up to rows: 3 rows over 2 devices give d1, d0, d1.
  const std::string sql =
      "CREATE TABLE r (dev TEXT, seq INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ")"
      "  INSERT INTO r SELECT 'd' || (i % " + std::to_string(devices) + "), i FROM n;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void RowTally::Add(std::string_view topic, std::string_view payload) {
  constexpr std::string_view kSeq = "\"seq\":";
  const auto at = payload.find(kSeq);
  const long seq = at == std::string_view::npos ? -1 : std::strtol(payload.data() + at + kSeq.size(), nullptr, 10);
  std::lock_guard lock(mu_);
  // A message without a seq arrives here as -1. seen_ has one element more than there are rows, so
  // seq indexes it directly and element 0 stays unused.
  if (seq < 1 || static_cast<std::size_t>(seq) >= seen_.size()) {
    ++foreign_;
    return;
  }
  if (seen_[static_cast<std::size_t>(seq)]) {
    ++repeats_;
    return;
  }
  seen_[static_cast<std::size_t>(seq)] = true;
  ++rows_;
  // A new topic starts at 0, below any valid seq, so its first row is never out of order. Arrivals
  // 5, 3, 4 count once: 3 is below 5, then 4 is compared with 3.
  long& last = last_by_device_[std::string(topic)];
  if (seq < last) ++out_of_order_;
  last = seq;
}

std::size_t RowTally::rows() {
  std::lock_guard lock(mu_);
  return rows_;
}

std::size_t RowTally::repeats() {
  std::lock_guard lock(mu_);
  return repeats_;
}

std::size_t RowTally::foreign() {
  std::lock_guard lock(mu_);
  return foreign_;
}

std::size_t RowTally::out_of_order() {
  std::lock_guard lock(mu_);
  return out_of_order_;
}

}  // namespace rowcast::testing
