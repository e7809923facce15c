// Bound parameters and the wrapped batch statements over the back ends that
// run here: PostgreSQL and MariaDB servers, SQLite files, and the ODBC back
// end through psqlODBC (with the Oracle form of the statements, which
// PostgreSQL reads too: quoted names, `?`, FETCH FIRST) and the SQLite ODBC
// driver. A batch after a
// cursor taken from the rows themselves must read each row once, in cursor
// order, with timestamps kept to the microsecond.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "sql_test_support.h"
#include "sqldriver/sql/cursor_query.h"
#include "sqldriver/sql/odbc_dsn.h"
#include "temp_dir.h"

namespace rowcast::sql {
namespace {

using namespace testing;
using rowcast::testing::TempDir;

struct Backend {
  std::string name;
  Dialect dialect;
  std::function<std::shared_ptr<Pool>(const TempDir&)> open;
  std::string timestamp;  // a column type with microseconds
  bool own_clock = true;  // UtcNowQuery of the dialect runs there
};

void PrintTo(const Backend& b, std::ostream* out) { *out << b.name; }

Backend Postgres() {
  return {"postgres", Dialect::kPostgres, [](const TempDir&) { return OpenFields("postgres", PostgresServer()); },
          "TIMESTAMP(6)"};
}
Backend Mysql() {
  return {"mysql", Dialect::kMysql, [](const TempDir&) { return OpenFields("mysql", MysqlServer()); }, "DATETIME(6)"};
}
Backend Sqlite3() {
  return {"sqlite3", Dialect::kSqlite,
          [](const TempDir& dir) {
            std::ofstream(dir / "h.db");
            return OpenFields("sqlite3", Endpoint{.file = dir / "h.db"});
          },
          "DATETIME"};
}

Backend OdbcPostgres() {
  return {"odbc_postgres", Dialect::kOracle,
          [](const TempDir&) {
            UseTestOdbcDrivers();
            return OpenDsn("odbc", PostgresOdbc(PostgresServer()));
          },
          "TIMESTAMP(6)", /*own_clock=*/false};
}
Backend OdbcSqlite3() {
  return {"odbc_sqlite3", Dialect::kSqlite,
          [](const TempDir& dir) {
            UseTestOdbcDrivers();
            std::ofstream(dir / "h.db");
            return OpenDsn("odbc", fmt::format("DRIVER={{SQLite3}};Database={};", OdbcQuote(dir / "h.db")));
          },
          "DATETIME"};
}

class BoundParams : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    pool_ = GetParam().open(dir_);
    table_ = UniqueName("hist");
    Exec(*pool_, fmt::format("CREATE TABLE {} (ts {}, id BIGINT, v DOUBLE PRECISION)", table_, GetParam().timestamp));
    // Three rows tie on the time, one is a microsecond later, one has no time.
    Exec(*pool_, fmt::format("INSERT INTO {} VALUES ('2024-05-01 10:00:00.000001', 2, 1.5), "
                             "('2024-05-01 10:00:00.000001', 1, 1), ('2024-05-01 10:00:00.000001', 3, 2), "
                             "('2024-05-01 10:00:00.000002', 4, 3), (NULL, 6, 0), ('2024-05-01 10:00:01', 5, 4), "
                             "('2024-05-01 10:00:02.5', 7, 5)",
                             table_));
  }
  void TearDown() override { Exec(*pool_, "DROP TABLE " + table_); }

  // Runs `s` and gives its rows.
  std::vector<std::vector<Value>> Run(const BoundStatement& s) {
    Result<std::unique_ptr<Rows>> rows = pool_->QueryParams(Context(), s.text, s.params);
    if (!rows) throw std::runtime_error(rows.error().text() + " in " + s.text);
    columns_ = (*rows)->columns();
    std::vector<std::vector<Value>> out;
    while (true) {
      Result<bool> next = (*rows)->Next();
      if (!next) throw std::runtime_error(next.error().text());
      if (!*next) return out;
      out.push_back((*rows)->values());
    }
  }
  std::string Statement() const { return "SELECT ts, id, v FROM " + table_; }

  TempDir dir_;
  std::shared_ptr<Pool> pool_;
  std::string table_;
  std::vector<Column> columns_;
};

TEST_P(BoundParams, BatchesAfterTheLastRowReadEveryRowOnceInCursorOrder) {
  const std::vector<std::string> columns{"ts", "id"};
  std::vector<Param> cursor;
  std::vector<std::int64_t> ids;
  std::vector<std::string> times;
  for (int batches = 0; batches < 10; ++batches) {
    const std::vector<std::vector<Value>> rows =
        Run(BatchQuery(GetParam().dialect, Statement(), {.columns = columns, .after = cursor, .upto = {}, .limit = 2}));
    for (const auto& row : rows) {
      ids.push_back(*row[1].get_if<std::int64_t>());
      times.push_back(*row[0].get_if<std::string>());
    }
    if (rows.size() < 2) break;
    cursor = {Param{rows.back()[0], columns_[0].type}, Param{rows.back()[1], columns_[1].type}};
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 7}));
  ASSERT_EQ(times.size(), 6u);
  EXPECT_TRUE(times[3].starts_with("2024-05-01 10:00:00.000002")) << times[3];
}

TEST_P(BoundParams, AnUpperBoundLeavesLaterRowsForLater) {
  const std::vector<std::string> columns{"ts", "id"};
  // Types from the table's own shape, as the reads bind them.
  Result<std::unique_ptr<Rows>> shape = pool_->Query(Context(), ShapeQuery(GetParam().dialect, Statement()));
  ASSERT_TRUE(shape) << shape.error().text();
  const std::vector<Column> types = (*shape)->columns();
  shape->reset();
  const std::vector<Param> typed{Param{Value("2024-05-01 10:00:00.000001"), types[0].type},
                                 Param{Value(std::int64_t{3}), types[1].type}};
  const auto rows = Run(BatchQuery(GetParam().dialect, Statement(),
                                   {.columns = columns,
                                    .after = typed,
                                    .upto = Param{Value("2024-05-01 10:00:01"), types[0].type},
                                    .limit = 100}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], Value(std::int64_t{4}));
  EXPECT_EQ(rows[1][1], Value(std::int64_t{5}));
}

TEST_P(BoundParams, ATextParameterIsAValueNotSql) {
  const std::vector<Param> params{Param{Value("x' OR '1'='1"), ""}, Param{Value(std::int64_t{1}), ""}};
  const std::string placeholders = GetParam().dialect == Dialect::kPostgres ? "$1::text AND id > $2" : "? AND id > ?";
  const auto rows = Run(BoundStatement{
      fmt::format("SELECT id FROM {} WHERE CAST(id AS CHAR(20)) = {}", table_, placeholders), params});
  EXPECT_TRUE(rows.empty());
  // And the row count query is one row, one number.
  const auto nulls = Run(BoundStatement{NullCountQuery(GetParam().dialect, Statement(), std::vector<std::string>{"ts"}), {}});
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_EQ(nulls[0][0], Value(std::int64_t{1}));
}

TEST_P(BoundParams, TheDatabasesOwnUtcTimeReadsAsATimestamp) {
  if (!GetParam().own_clock) GTEST_SKIP() << "the dialect's clock is another server's";
  const auto rows = Run(BoundStatement{UtcNowQuery(GetParam().dialect), {}});
  ASSERT_EQ(rows.size(), 1u);
  const std::string* text = rows[0][0].get_if<std::string>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->size() >= 19 ? (*text)[10] : '?', ' ') << *text;
}

std::string Name(const ::testing::TestParamInfo<Backend>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Backends, BoundParams, ::testing::Values(Postgres(), Mysql(), Sqlite3(), OdbcPostgres(), OdbcSqlite3()),
                         Name);

// Every kind of value binds through ODBC and comes back as itself.
TEST(OdbcBoundParams, EachKindOfValueBinds) {
  UseTestOdbcDrivers();
  std::shared_ptr<Pool> pool = OpenDsn("odbc", PostgresOdbc(PostgresServer()));
  const std::vector<Param> params{Param{Value(std::int64_t{-5}), ""},      Param{Value(2.5), ""},
                                  Param{Value(true), ""},                 Param{Value("it's"), ""},
                                  Param{Value(Bytes{0x00, 0xff}), ""},    Param{Value(), ""},
                                  Param{Value("2024-05-01 10:00:00.000001"), "TIMESTAMP"}};
  Result<std::unique_ptr<Rows>> rows = pool->QueryParams(
      Context(),
      "SELECT CAST(? AS BIGINT) AS i, CAST(? AS FLOAT8) AS d, CAST(? AS BOOL) AS b, CAST(? AS TEXT) AS s, "
      "CAST(? AS BYTEA) AS x, CAST(? AS TEXT) AS n, CAST(? AS TIMESTAMP(6)) + interval '1 microsecond' AS t",
      params);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE((*rows)->Next().value());
  const std::vector<Value> row = (*rows)->values();
  ASSERT_EQ(row.size(), 7u);
  EXPECT_EQ(row[0], Value(std::int64_t{-5}));
  EXPECT_EQ(row[1], Value(2.5));
  EXPECT_EQ(row[2], Value(true));
  EXPECT_EQ(row[3], Value("it's"));
  EXPECT_EQ(row[4], Value(Bytes{0x00, 0xff}));
  EXPECT_EQ(row[5], Value());
  EXPECT_EQ(row[6], Value("2024-05-01 10:00:00.000002"));
}

}  // namespace
}  // namespace rowcast::sql
