// The "sqlite3" back end on real database files.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "sql_test_support.h"
#include "temp_dir.h"

namespace rowcast::sql {
namespace {

using rowcast::testing::TempDir;
using testing::Exec;
using testing::OpenDsn;
using testing::OpenFields;
using testing::QueryAll;

// A database file made with the sqlite3 library itself.
std::string MakeDatabase(const TempDir& dir, const std::string& script) {
  // The file name is fixed, so a second call with the same directory would run its script on the
  // existing database.
  std::string path = dir / "plant.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // On success err stays null, hence the fallback text; sqlite3_free accepts null too.
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  return path;
}

// SQLite keeps a declaration as written, so the type name comes back with its length, VARCHAR(20),
// where PostgreSQL gives VARCHAR; "bigint" must arrive in upper case. BOOLEAN is stored as the
// integer 1, and it takes the declared type to make that true.
TEST(Sqlite3Test, ValuesArriveAsTheirNaturalKindWithTheDeclaredType) {
  struct Case {
    std::string decl, literal, type;
    Value want;
  };
  std::vector<Case> cases = {
      {"INTEGER", "-7", "INTEGER", Value(std::int64_t{-7})},
      {"bigint", "9223372036854775807", "BIGINT", Value(std::int64_t{9223372036854775807})},
      {"REAL", "1.5", "REAL", Value(1.5)},
      {"DOUBLE", "0.1", "DOUBLE", Value(0.1)},
      {"DECIMAL(10,2)", "'12.50'", "DECIMAL(10,2)", Value(12.5)},  // numeric affinity stores a number
      {"TEXT", "'héllo'", "TEXT", Value("héllo")},
      {"VARCHAR(20)", "'abc'", "VARCHAR(20)", Value("abc")},
      {"DATETIME", "'2024-05-01 10:00:00'", "DATETIME", Value("2024-05-01 10:00:00")},
      {"BLOB", "x'00ff'", "BLOB", Value(Bytes{0x00, 0xff})},
      {"BOOLEAN", "1", "BOOLEAN", Value(true)},
      {"INT", "NULL", "INT", Value()},
  };
  std::string create = "CREATE TABLE t(", insert = "INSERT INTO t VALUES(";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    create += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].decl;
    insert += (i ? ", " : "") + cases[i].literal;
  }
  // Declared before the pool, so the directory is destroyed after it.
  TempDir dir;
  std::string path = MakeDatabase(dir, create + "); " + insert + ");");
  std::shared_ptr<Pool> pool = OpenFields("sqlite3", Endpoint{.file = path});
  // The added expression is one more column than there are cases, which the size check below
  // allows for.
  testing::Table t = QueryAll(*pool, "SELECT *, 1 + 1 AS two FROM t");
  ASSERT_EQ(t.rows.size(), 1u);
  ASSERT_EQ(t.columns.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].decl);
    EXPECT_EQ(t.columns[i].name, "c" + std::to_string(i));
    EXPECT_EQ(t.columns[i].type, cases[i].type);
    EXPECT_EQ(t.rows[0][i], cases[i].want);
  }
  EXPECT_EQ(t.columns.back().type, "");  // an expression has no declared type
  EXPECT_EQ(t.rows[0].back(), Value(std::int64_t{2}));
}

TEST(Sqlite3Test, AMissingFileIsReportedNotCreated) {
  TempDir dir;
  // Opening the pool must succeed although the file is missing, since OpenFields would throw
  // otherwise. The failure shows at the first use, in Query and in Ping alike.
  std::shared_ptr<Pool> pool = OpenFields("sqlite3", Endpoint{.file = dir / "missing.db"});
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), "SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "sqlite3: unable to open database file: " + (dir / "missing.db"));
  // sqlite3_open by default creates a missing file, so an error alone would not prove that none
  // was left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  EXPECT_FALSE(pool->Ping(Context()));
}

TEST(Sqlite3Test, AConfiguredNameIsReadAsSqliteReadsIt) {
  TempDir dir;
  std::string path = MakeDatabase(dir, "CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(5);");
  // As a configured name the text is read as an SQLite URI, and mode=ro takes effect: the SELECT
  // finds the 5, while the INSERT is refused.
  std::shared_ptr<Pool> uri = OpenDsn("sqlite3", "file:" + path + "?mode=ro");
  EXPECT_EQ(QueryAll(*uri, "SELECT a FROM t").rows[0][0], Value(std::int64_t{5}));
  Result<std::unique_ptr<Rows>> write = uri->Query(Context(), "INSERT INTO t VALUES(6)");
  // The refusal must come from Query itself, before any call of Next.
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find("readonly"), std::string::npos) << write.error().text();

  // From the fields the same text is a plain file name, which does not exist.
  std::shared_ptr<Pool> plain = OpenFields("sqlite3", Endpoint{.file = "file:" + path + "?mode=ro"});
  // A result here would mean that the file field had been parsed as a URI, as the name above is.
  EXPECT_FALSE(plain->Query(Context(), "SELECT a FROM t"));
}

}  // namespace
}  // namespace rowcast::sql
