// The wrapped statements of incremental reads, as text: every dialect,
// the SQL Server and Oracle forms included (no such servers here; the others
// also run against real servers in cursor_query_server_test.cpp).
#include "sqldriver/sql/cursor_query.h"

#include <gtest/gtest.h>

namespace rowcast::sql {
namespace {

const std::vector<std::string> kTsId{"ts", "id"};

std::vector<Param> Cursor() { return {Param{Value("2024-05-01 10:00:00.000001"), "TIMESTAMP"}, Param{Value(7L), "INT8"}}; }

TEST(CursorQuery, BatchAfterACursorInEveryDialect) {
  const std::vector<Param> after = Cursor();
  const CursorRange range{.columns = kTsId, .after = after, .upto = Param{Value("2024-05-01 10:00:05"), "TIMESTAMP"},
                          .limit = 500};
  const struct {
    Dialect dialect;
    const char* text;
    std::size_t params;
  } cases[] = {
      {Dialect::kPostgres,
       R"(SELECT * FROM (select * from h) q WHERE q."ts" IS NOT NULL AND q."id" IS NOT NULL AND (q."ts", q."id") > ($1, $2) AND q."ts" <= $3 ORDER BY q."ts", q."id" LIMIT 500)",
       3},
      {Dialect::kMysql,
       "SELECT * FROM (select * from h) q WHERE q.`ts` IS NOT NULL AND q.`id` IS NOT NULL AND (q.`ts`, q.`id`) > (?, ?) "
       "AND q.`ts` <= ? ORDER BY q.`ts`, q.`id` LIMIT 500",
       3},
      {Dialect::kSqlite,
       R"(SELECT * FROM (select * from h) q WHERE q."ts" IS NOT NULL AND q."id" IS NOT NULL AND (q."ts", q."id") > (?, ?) AND q."ts" <= ? ORDER BY q."ts", q."id" LIMIT 500)",
       3},
      {Dialect::kSqlServer,
       "SELECT * FROM (select * from h) q WHERE q.[ts] IS NOT NULL AND q.[id] IS NOT NULL AND (q.[ts] > ? OR (q.[ts] = ? "
       "AND q.[id] > ?)) AND q.[ts] <= ? ORDER BY q.[ts], q.[id] OFFSET 0 ROWS FETCH NEXT 500 ROWS ONLY",
       4},
      {Dialect::kOracle,
       R"(SELECT * FROM (select * from h) q WHERE q."ts" IS NOT NULL AND q."id" IS NOT NULL AND (q."ts" > ? OR (q."ts" = ? AND q."id" > ?)) AND q."ts" <= ? ORDER BY q."ts", q."id" FETCH FIRST 500 ROWS ONLY)",
       4},
  };
  for (const auto& c : cases) {
    const BoundStatement s = BatchQuery(c.dialect, "select * from h ; \n", range);
    EXPECT_EQ(s.text, c.text);
    ASSERT_EQ(s.params.size(), c.params) << c.text;
    EXPECT_EQ(s.params.back().value, Value("2024-05-01 10:00:05"));
    EXPECT_EQ(s.params.back().type, "TIMESTAMP");
  }
  // Without row values the first column's value stands twice, each bound.
  const BoundStatement expanded = BatchQuery(Dialect::kSqlServer, "select 1", range);
  EXPECT_EQ(expanded.params[0].value, after[0].value);
  EXPECT_EQ(expanded.params[1].value, after[0].value);
  EXPECT_EQ(expanded.params[2].value, after[1].value);
}

TEST(CursorQuery, FirstBatchAndOneColumn) {
  const std::vector<std::string> id{"id"};
  const std::vector<Param> after{Param{Value(3L), "INT8"}};
  EXPECT_EQ(BatchQuery(Dialect::kPostgres, "select 1", {.columns = id, .after = {}, .upto = {}, .limit = 10}).text,
            R"(SELECT * FROM (select 1) q WHERE q."id" IS NOT NULL ORDER BY q."id" LIMIT 10)");
  EXPECT_EQ(BatchQuery(Dialect::kOracle, "select 1", {.columns = id, .after = after, .upto = {}, .limit = 10}).text,
            R"(SELECT * FROM (select 1) q WHERE q."id" IS NOT NULL AND q."id" > ? ORDER BY q."id" FETCH FIRST 10 ROWS ONLY)");
}

TEST(CursorQuery, IdentifiersAreQuotedInTheirDialect) {
  EXPECT_EQ(QuoteIdentifier(Dialect::kPostgres, R"(a"; DROP TABLE x; --)"), R"("a""; DROP TABLE x; --")");
  EXPECT_EQ(QuoteIdentifier(Dialect::kMysql, "a`b"), "`a``b`");
  EXPECT_EQ(QuoteIdentifier(Dialect::kSqlServer, "a]b"), "[a]]b]");
  EXPECT_EQ(QuoteIdentifier(Dialect::kOracle, "Ts"), R"("Ts")");
}

TEST(CursorQuery, LatestShapeAndNullCount) {
  EXPECT_EQ(LatestQuery(Dialect::kMysql, "select 1", kTsId).text,
            "SELECT * FROM (select 1) q WHERE q.`ts` IS NOT NULL AND q.`id` IS NOT NULL ORDER BY q.`ts` DESC, q.`id` "
            "DESC LIMIT 1");
  EXPECT_EQ(LatestQuery(Dialect::kSqlServer, "select 1", kTsId).text,
            "SELECT * FROM (select 1) q WHERE q.[ts] IS NOT NULL AND q.[id] IS NOT NULL ORDER BY q.[ts] DESC, q.[id] "
            "DESC OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY");
  EXPECT_EQ(ShapeQuery(Dialect::kSqlite, "select 1;"), "SELECT * FROM (select 1) q WHERE 1 = 0");
  EXPECT_EQ(NullCountQuery(Dialect::kPostgres, "select 1", kTsId),
            R"(SELECT COUNT(*) FROM (select 1) q WHERE q."ts" IS NULL OR q."id" IS NULL)");
}

TEST(CursorQuery, DialectsByBackEnd) {
  EXPECT_EQ(DialectOf("postgres"), Dialect::kPostgres);
  EXPECT_EQ(DialectOf("mysql"), Dialect::kMysql);
  EXPECT_EQ(DialectOf("sqlite3"), Dialect::kSqlite);
  EXPECT_EQ(DialectOf("mssql"), Dialect::kSqlServer);
  EXPECT_EQ(DialectOf("oracle"), Dialect::kOracle);
  EXPECT_EQ(DialectOf("odbc"), std::nullopt);
  EXPECT_EQ(DialectOf(""), std::nullopt);
}

}  // namespace
}  // namespace rowcast::sql
