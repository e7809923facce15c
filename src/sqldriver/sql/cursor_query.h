// The statements of an incremental read: a table's own statement wrapped so
// that it returns the rows after a cursor, in cursor order, a batch at a
// time, in each back end's own dialect. The cursor values are bound
// parameters (Param), never part of the text; column names are quoted as
// identifiers of the dialect.
//
//   postgres, mysql, sqlite3 (row values, LIMIT):
//     SELECT * FROM (<sql>) q WHERE q."ts" IS NOT NULL AND q."id" IS NOT NULL
//       AND (q."ts", q."id") > ($1, $2) AND q."ts" <= $3
//       ORDER BY q."ts", q."id" LIMIT 10000
//   mssql (no row values; OFFSET ... FETCH):
//     ... AND (q.[ts] > ? OR (q.[ts] = ? AND q.[id] > ?)) ...
//       ORDER BY q.[ts], q.[id] OFFSET 0 ROWS FETCH NEXT 10000 ROWS ONLY
//   oracle (no row values; FETCH FIRST, 12c and later):
//     ... ORDER BY q."ts", q."id" FETCH FIRST 10000 ROWS ONLY
//
// Rows with NULL in a cursor column are never returned (NullCountQuery
// counts them), so they cannot hold a batch up. The postgres, mysql and
// sqlite3 forms run against real servers in the tests; the mssql and oracle
// forms are checked as text only, no such server being at hand.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqldriver/sql/sql.h"

namespace rowcast::sql {

enum class Dialect { kPostgres, kMysql, kSqlite, kSqlServer, kOracle };

// The dialect of a back end by its name; none for a back end that has no
// incremental form ("odbc").
std::optional<Dialect> DialectOf(std::string_view backend);

// `name` as a quoted identifier of `dialect` ("a""b", `a``b`, [a]]b]).
std::string QuoteIdentifier(Dialect dialect, std::string_view name);

// One statement and what is bound to it.
struct BoundStatement {
  std::string text;
  std::vector<Param> params;
};

// Which rows one batch reads.
struct CursorRange {
  std::span<const std::string> columns;  // result column names, in cursor order
  std::span<const Param> after;          // the cursor; empty reads from the start
  std::optional<Param> upto;             // inclusive bound of the first column
  std::int64_t limit = 0;                // rows at most
};

BoundStatement BatchQuery(Dialect dialect, std::string_view statement, const CursorRange& range);
// The row with the greatest cursor (for a start from the latest row).
BoundStatement LatestQuery(Dialect dialect, std::string_view statement, std::span<const std::string> columns);
// No rows; the result's columns and their types.
std::string ShapeQuery(Dialect dialect, std::string_view statement);
// One row, one column: how many rows have NULL in a cursor column.
std::string NullCountQuery(Dialect dialect, std::string_view statement, std::span<const std::string> columns);
// One row, one column: the database's own current time in UTC, as text
// "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::string UtcNowQuery(Dialect dialect);

// The statement without the blanks and semicolons that may end it, which
// would end the wrapping statement too.
std::string_view WithoutTrailingSemicolons(std::string_view statement);

}  // namespace rowcast::sql
