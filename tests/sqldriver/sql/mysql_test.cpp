// The "mysql" back end against the MariaDB server of scripts/services.sh.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "sql_test_support.h"

namespace rowcast::sql {
namespace {

using namespace testing;

std::int64_t ConnectionId(Pool& pool) {
  Table t = QueryAll(pool, "SELECT CONNECTION_ID()");
  return static_cast<std::int64_t>(*t.rows.at(0).at(0).get_if<std::uint64_t>());
}

TEST(MysqlTest, ValuesArriveAsTheirNaturalKindWithTheServersTypeName) {
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  CheckTypeCases(*pool, {
      {"INT", "-7", "INT", Value(std::int64_t{-7})},
      {"BIGINT", "9223372036854775807", "BIGINT", Value(std::int64_t{9223372036854775807})},
      {"TINYINT", "1", "TINYINT", Value(std::int64_t{1})},
      {"SMALLINT", "-300", "SMALLINT", Value(std::int64_t{-300})},
      {"INT UNSIGNED", "4294967295", "INT UNSIGNED", Value(std::uint64_t{4294967295})},
      {"BIGINT UNSIGNED", "18446744073709551615", "BIGINT UNSIGNED", Value(std::uint64_t{18446744073709551615u})},
      {"DECIMAL(30,4)", "12345678901234567890.5", "DECIMAL", Value("12345678901234567890.5000")},
      {"DOUBLE", "1.5", "DOUBLE", Value(1.5)},
      {"FLOAT", "0.1", "FLOAT", Value(0.1)},
      {"VARCHAR(20)", "'héllo'", "VARCHAR", Value("héllo")},
      {"CHAR(3)", "'ab'", "CHAR", Value("ab")},
      {"TEXT", "'long text'", "TEXT", Value("long text")},
      {"DATETIME", "'2024-05-01 10:00:00'", "DATETIME", Value("2024-05-01 10:00:00")},
      {"DATE", "'2024-05-01'", "DATE", Value("2024-05-01")},
      {"TIME", "'10:00:00'", "TIME", Value("10:00:00")},
      {"TIMESTAMP NULL", "'2024-05-01 10:00:00'", "TIMESTAMP", Value("2024-05-01 10:00:00")},
      {"YEAR", "2024", "YEAR", Value(std::int64_t{2024})},
      {"VARBINARY(4)", "X'00FF'", "VARBINARY", Value(Bytes{0x00, 0xff})},
      {"BLOB", "X'01'", "BLOB", Value(Bytes{0x01})},
      {"BIT(8)", "b'101'", "BIT", Value(Bytes{0x05})},
      {"ENUM('on','off')", "'off'", "ENUM", Value("off")},
      {"INT", "NULL", "INT", Value()},
  });
}

TEST(MysqlTest, TheAwkwardPasswordLogsInFromFieldsAndFromAConfiguredName) {
  Endpoint server = MysqlServer();
  ASSERT_NE(server.password.find_first_of(";@/:) \"'{}"), std::string::npos);
  EXPECT_TRUE(OpenFields("mysql", server)->Ping(Context()));

  std::string dsn = fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8", server.user, server.password, server.host,
                                server.port, server.database);
  std::shared_ptr<Pool> typed = OpenDsn("mysql", dsn);
  Table t = QueryAll(*typed, "SELECT CURRENT_USER(), DATABASE()");
  EXPECT_EQ(t.rows.at(0).at(0), Value(server.user + "@127.0.0.1"));
  EXPECT_EQ(t.rows.at(0).at(1), Value(server.database));

  Endpoint wrong = server;
  wrong.password += "x";
  Status ping = OpenFields("mysql", wrong)->Ping(Context());
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().text().starts_with("Error 1045 (28000): Access denied")) << ping.error().text();
  EXPECT_EQ(ping.error().text().find(server.password), std::string::npos);
}

TEST(MysqlTest, AStatementErrorIsTheQuerysAndLeavesThePoolUsable) {
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "Error 1146 (42S02): Table 'rowcast.no_such_table' doesn't exist");
  EXPECT_EQ(QueryAll(*pool, "SELECT 1").rows.at(0).at(0), Value(std::int64_t{1}));
}

TEST(MysqlTest, AStoredProcedureReturnsItsRowsAndLeavesTheConnectionReady) {
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  std::string proc = UniqueName("proc");
  Exec(*pool, fmt::format("CREATE PROCEDURE {}() BEGIN SELECT 1 AS a; SELECT 2 AS b; END", proc));
  Table t = QueryAll(*pool, fmt::format("CALL {}()", proc));
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.columns.at(0).name, "a");
  EXPECT_EQ(QueryAll(*pool, "SELECT 3").rows.at(0).at(0), Value(std::int64_t{3}));
  Exec(*pool, fmt::format("DROP PROCEDURE {}", proc));
}

TEST(MysqlTest, APoolHealsAfterItsConnectionIsKilled) {
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  std::shared_ptr<Pool> admin = OpenFields("mysql", MysqlServer());
  std::int64_t first = ConnectionId(*pool);
  EXPECT_EQ(ConnectionId(*pool), first);  // the idle connection is used again
  Exec(*admin, fmt::format("KILL {}", first));
  // Waits until the server has let go of it, as after a restart.
  for (int i = 0; i < 200; ++i) {
    std::string gone = fmt::format("SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = {}", first);
    if (QueryAll(*admin, gone).rows.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::int64_t second = ConnectionId(*pool);
  EXPECT_NE(second, first);
}

// A statement whose connection is killed under it fails; the next statement
// gets a new connection.
TEST(MysqlTest, AStatementWhoseConnectionIsKilledFailsAndTheNextHeals) {
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  std::shared_ptr<Pool> admin = OpenFields("mysql", MysqlServer());
  std::int64_t first = ConnectionId(*pool);
  std::jthread killer([&] {
    for (int i = 0; i < 200; ++i) {
      Table t = QueryAll(*admin, fmt::format("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = {}", first));
      if (!t.rows.empty() && t.rows[0][0] == Value("Query")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Exec(*admin, fmt::format("KILL {}", first));
  });
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), "SELECT SLEEP(30)");
  killer.join();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().text().starts_with("Error ")) << rows.error().text();
  EXPECT_NE(ConnectionId(*pool), first);
}

// Many threads share one pool.
TEST(MysqlTest, APoolServesManyThreadsAtOnce) {
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          Table r = QueryAll(*pool, fmt::format("SELECT {} + {}", t, i));
          if (r.rows.at(0).at(0) == Value(std::int64_t{t + i})) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 120);
}

TEST(MysqlTest, CloseWhileRowsAreHeldFailsTheirNextCleanly) {
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  Result<std::unique_ptr<Rows>> rows = pool->Query(
      Context(), "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) SELECT n FROM s");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE((*rows)->Next().value_or(false));
  EXPECT_TRUE(pool->Close());
  Result<bool> next = (*rows)->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "sql: database is closed");
  pool.reset();
  rows->reset();  // the connection goes with the rows
}

// The server is still sending while the first row is read: the client reads
// from the socket as it goes instead of buffering the result.
TEST(MysqlTest, RowsStreamFromTheServer) {
  constexpr int kRows = 300000;
  std::shared_ptr<Pool> pool = OpenFields("mysql", MysqlServer());
  std::shared_ptr<Pool> admin = OpenFields("mysql", MysqlServer());
  Result<std::unique_ptr<Rows>> rows = pool->Query(
      Context(), fmt::format("SELECT CONNECTION_ID() AS id, seq, REPEAT('x', 100) AS pad FROM seq_1_to_{}", kRows));
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE((*rows)->Next().value_or(false));
  std::uint64_t id = *(*rows)->values().at(0).get_if<std::uint64_t>();
  Table state = QueryAll(*admin, fmt::format("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = {}", id));
  ASSERT_EQ(state.rows.size(), 1u);
  EXPECT_EQ(state.rows[0][0], Value("Query"));
  int count = 1;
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
