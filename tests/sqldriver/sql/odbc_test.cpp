// The ODBC back ends through unixODBC with real drivers, registered for the
// test only: psqlODBC against the PostgreSQL server of scripts/services.sh
// and the SQLite3 ODBC driver on a database file. (SQL Server and Oracle
// servers cannot run here; their connection strings are tested in dsn_test.)
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sql_test_support.h"
#include "sqldriver/sql/odbc_columns.h"
#include "sqldriver/sql/odbc_dsn.h"
#include "temp_dir.h"

namespace rowcast::sql {
namespace {

using namespace testing;

class OdbcTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTestOdbcDrivers(); }
};

TEST_F(OdbcTest, ValuesArriveAsTheirNaturalKindWithTheDriversTypeName) {
  std::shared_ptr<Pool> pool = OpenDsn("odbc", PostgresOdbc(PostgresServer()));
  CheckTypeCases(*pool, {
      {"INT4", "-7", "INT4", Value(std::int64_t{-7})},
      {"INT8", "9223372036854775807", "INT8", Value(std::int64_t{9223372036854775807})},
      {"NUMERIC(30,4)", "12345678901234567890.5", "NUMERIC", Value("12345678901234567890.5000")},
      {"FLOAT8", "1.5", "FLOAT8", Value(1.5)},
      {"REAL", "0.1", "FLOAT4", Value(0.1)},
      {"TEXT", "'héllo'", "TEXT", Value("héllo")},
      {"TIMESTAMP", "'2024-05-01 10:00:00'", "TIMESTAMP WITHOUT TIME ZONE", Value("2024-05-01 10:00:00")},
      {"BYTEA", "'\\x00ff'", "BYTEA", Value(Bytes{0x00, 0xff})},
      {"BOOL", "true", "BOOL", Value(true)},
      {"INT4", "NULL", "INT4", Value()},
  });
}

TEST_F(OdbcTest, ASqliteFileThroughItsOdbcDriver) {
  rowcast::testing::TempDir dir;
  std::string path = dir / "plant.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(id TEXT, v REAL); INSERT INTO t VALUES('A', 1.5), ('B', NULL);", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  std::shared_ptr<Pool> pool = OpenDsn("odbc", fmt::format("DRIVER={{SQLite3}};Database={};", OdbcQuote(path)));
  Table t = QueryAll(*pool, "SELECT id, v FROM t ORDER BY id");
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.columns[0].name, "id");
  EXPECT_EQ(t.rows[0][0], Value("A"));
  EXPECT_EQ(t.rows[0][1], Value(1.5));
  EXPECT_EQ(t.rows[1][1], Value());
}

template <SQLSMALLINT kType>
struct FreeHandle {
  void operator()(SQLHANDLE h) const { SQLFreeHandle(kType, h); }
};
template <SQLSMALLINT kType>
using OwnedHandle = std::unique_ptr<void, FreeHandle<kType>>;

// A statement that has not run has no result to describe: the driver manager
// refuses to count its columns (HY010), and that failure must not read as a
// result without columns.
TEST_F(OdbcTest, ColumnsThatCannotBeReadFailInsteadOfComingBackEmpty) {
  rowcast::testing::TempDir dir;
  std::string connection = fmt::format("DRIVER={{SQLite3}};Database={};", OdbcQuote(dir / "plant.db"));
  SQLHANDLE h = SQL_NULL_HANDLE;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)));
  OwnedHandle<SQL_HANDLE_ENV> env(h);
  SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env.get(), &h)));
  OwnedHandle<SQL_HANDLE_DBC> dbc(h);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc.get(), nullptr, reinterpret_cast<SQLCHAR*>(connection.data()),
                                             SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc.get(), &h)));
  OwnedHandle<SQL_HANDLE_STMT> stmt(h);
  auto failure = [](std::string_view what) { return Error(std::string(what)); };

  OdbcColumns unrun = DescribeOdbcColumns(stmt.get(), failure);
  ASSERT_FALSE(unrun.names);
  EXPECT_EQ(unrun.names.error().text(), "column count");
  EXPECT_TRUE(unrun.columns.empty());

  std::string select = "SELECT 1 AS one, 'x' AS two";
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(select.data()), SQL_NTS)));
  OdbcColumns run = DescribeOdbcColumns(stmt.get(), failure);
  ASSERT_TRUE(run.names) << run.names.error().text();
  ASSERT_TRUE(run.types) << run.types.error().text();
  ASSERT_EQ(run.columns.size(), 2u);
  EXPECT_EQ(run.columns[1].name, "two");
  SQLFreeStmt(stmt.get(), SQL_CLOSE);
  SQLDisconnect(dbc.get());
}

TEST_F(OdbcTest, AMissingDriverIsNamed) {
  Status ping = OpenDsn("odbc", "DRIVER={No Such Driver};DBQ=x;")->Ping(Context());
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().text().find("No Such Driver"), std::string::npos) << ping.error().text();
}

}  // namespace
}  // namespace rowcast::sql
