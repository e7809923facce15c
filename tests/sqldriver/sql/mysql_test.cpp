// The "mysql" back end against the MariaDB server of scripts/services.sh.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "sql_test_support.h"

namespace rowcast::sql {
namespace {

using namespace testing;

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

}  // namespace
}  // namespace rowcast::sql
