// The "postgres" back end against the PostgreSQL server of scripts/services.sh.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "sql_test_support.h"

namespace rowcast::sql {
namespace {

using namespace testing;

// A value in single quotes as libpq's conninfo syntax reads it.
std::string ConninfoQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::int64_t BackendPid(Pool& pool) {
  return *QueryAll(pool, "SELECT pg_backend_pid()::int8").rows.at(0).at(0).get_if<std::int64_t>();
}

TEST(PostgresTest, ValuesArriveAsTheirNaturalKindWithTheServersTypeName) {
  std::shared_ptr<Pool> pool = OpenFields("postgres", PostgresServer());
  CheckTypeCases(*pool, {
      {"INT4", "-7", "INT4", Value(std::int64_t{-7})},
      {"INT8", "9223372036854775807", "INT8", Value(std::int64_t{9223372036854775807})},
      {"INT2", "-300", "INT2", Value(std::int64_t{-300})},
      {"NUMERIC(30,4)", "12345678901234567890.5", "NUMERIC", Value("12345678901234567890.5000")},
      {"FLOAT8", "1.5", "FLOAT8", Value(1.5)},
      {"REAL", "0.1", "FLOAT4", Value(0.1)},
      {"TEXT", "'héllo'", "TEXT", Value("héllo")},
      {"VARCHAR(20)", "'abc'", "VARCHAR", Value("abc")},
      {"CHAR(3)", "'ab'", "BPCHAR", Value("ab ")},
      {"TIMESTAMP", "'2024-05-01 10:00:00'", "TIMESTAMP", Value("2024-05-01 10:00:00")},
      {"DATE", "'2024-05-01'", "DATE", Value("2024-05-01")},
      {"TIME", "'10:00:00'", "TIME", Value("10:00:00")},
      {"BYTEA", "'\\x00ff'", "BYTEA", Value(Bytes{0x00, 0xff})},
      {"BOOL", "true", "BOOL", Value(true)},
      {"UUID", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "UUID", Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"INT4", "NULL", "INT4", Value()},
  });
  Table tz = QueryAll(*pool, "SELECT '2024-05-01 10:00:00+00'::timestamptz AT TIME ZONE 'UTC' AS plain, "
                             "'2024-05-01 10:00:00+00'::timestamptz AS tz");
  EXPECT_EQ(tz.columns[1].type, "TIMESTAMPTZ");
  ASSERT_TRUE(tz.rows[0][1].is_string());
  EXPECT_TRUE(tz.rows[0][1].get_if<std::string>()->starts_with("2024-05-01 ")) << *tz.rows[0][1].get_if<std::string>();
}

TEST(PostgresTest, TheAwkwardPasswordLogsInFromFieldsAndFromAConfiguredName) {
  Endpoint server = PostgresServer();
  ASSERT_NE(server.password.find_first_of(";@/:) \"'{}"), std::string::npos);
  EXPECT_TRUE(OpenFields("postgres", server)->Ping(Context()));

  std::string dsn = fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", server.host,
                                server.port, server.user, ConninfoQuote(server.password), server.database);
  Table t = QueryAll(*OpenDsn("postgres", dsn), "SELECT current_user, current_database()");
  EXPECT_EQ(t.rows.at(0).at(0), Value(server.user));
  EXPECT_EQ(t.rows.at(0).at(1), Value(server.database));

  Endpoint wrong = server;
  wrong.password += "x";
  Status ping = OpenFields("postgres", wrong)->Ping(Context());
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().text().find("password authentication failed"), std::string::npos) << ping.error().text();
}

TEST(PostgresTest, AStatementErrorIsTheQuerysAndLeavesThePoolUsable) {
  std::shared_ptr<Pool> pool = OpenFields("postgres", PostgresServer());
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "pq: relation \"no_such_table\" does not exist");
  EXPECT_EQ(QueryAll(*pool, "SELECT 1").rows.at(0).at(0), Value(std::int64_t{1}));
}

TEST(PostgresTest, AnErrorAfterTheFirstRowsFailsNext) {
  std::shared_ptr<Pool> pool = OpenFields("postgres", PostgresServer());
  Result<std::unique_ptr<Rows>> rows =
      pool->Query(Context(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE((*rows)->Next().value_or(false));
  EXPECT_TRUE((*rows)->Next().value_or(false));
  Result<bool> next = (*rows)->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "pq: division by zero");
  rows->reset();
  EXPECT_EQ(QueryAll(*pool, "SELECT 2").rows.at(0).at(0), Value(std::int64_t{2}));
}

TEST(PostgresTest, APoolHealsAfterItsConnectionIsTerminated) {
  std::shared_ptr<Pool> pool = OpenFields("postgres", PostgresServer());
  std::shared_ptr<Pool> admin = OpenFields("postgres", PostgresServer());
  std::int64_t first = BackendPid(*pool);
  EXPECT_EQ(BackendPid(*pool), first);  // the idle connection is used again
  // Waits until the server process has gone, as after a restart.
  Exec(*admin, fmt::format("SELECT pg_terminate_backend({}, 10000)", first));
  EXPECT_NE(BackendPid(*pool), first);
}

// A statement whose connection is terminated under it fails; the next
// statement gets a new connection.
TEST(PostgresTest, AStatementWhoseConnectionIsTerminatedFailsAndTheNextHeals) {
  std::shared_ptr<Pool> pool = OpenFields("postgres", PostgresServer());
  std::shared_ptr<Pool> admin = OpenFields("postgres", PostgresServer());
  std::int64_t first = BackendPid(*pool);
  std::jthread killer([&] {
    for (int i = 0; i < 200; ++i) {
      Table t = QueryAll(*admin, fmt::format("SELECT state FROM pg_stat_activity WHERE pid = {}", first));
      if (!t.rows.empty() && t.rows[0][0] == Value("active")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Exec(*admin, fmt::format("SELECT pg_terminate_backend({})", first));
  });
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), "SELECT pg_sleep(30)");
  killer.join();
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().text().find("terminating connection"), std::string::npos) << rows.error().text();
  EXPECT_NE(BackendPid(*pool), first);
}

TEST(PostgresTest, CloseWhileRowsAreHeldFailsTheirNextCleanly) {
  std::shared_ptr<Pool> pool = OpenFields("postgres", PostgresServer());
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), "SELECT g FROM generate_series(1, 1000) g");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE((*rows)->Next().value_or(false));
  EXPECT_TRUE(pool->Close());
  Result<bool> next = (*rows)->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "sql: database is closed");
  pool.reset();
  rows->reset();
}

// The server is still sending while the first row is read (single-row mode),
// and rows dropped early leave a connection that works for the next statement.
TEST(PostgresTest, RowsStreamFromTheServer) {
  constexpr int kRows = 300000;
  std::shared_ptr<Pool> pool = OpenFields("postgres", PostgresServer());
  std::shared_ptr<Pool> admin = OpenFields("postgres", PostgresServer());
  std::string statement = fmt::format(
      "SELECT pg_backend_pid()::int8 AS pid, g, repeat('x', 100) AS pad FROM generate_series(1, {}) g", kRows);
  {
    Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), statement);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_TRUE((*rows)->Next().value_or(false));
    std::int64_t pid = *(*rows)->values().at(0).get_if<std::int64_t>();
    Table state = QueryAll(*admin, fmt::format("SELECT state FROM pg_stat_activity WHERE pid = {}", pid));
    ASSERT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(state.rows[0][0], Value("active"));
  }  // dropped after one row
  EXPECT_EQ(QueryAll(*pool, "SELECT 3").rows.at(0).at(0), Value(std::int64_t{3}));

  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), statement);
  ASSERT_TRUE(rows) << rows.error().text();
  int count = 0;
  for (;;) {
    Result<bool> more = (*rows)->Next();
    ASSERT_TRUE(more) << more.error().text();
    if (!*more) break;
    ++count;
  }
  EXPECT_EQ(count, kRows);
}

}  // namespace
}  // namespace rowcast::sql
