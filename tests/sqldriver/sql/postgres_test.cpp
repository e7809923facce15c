// The "postgres" back end against the PostgreSQL server of scripts/services.sh.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sql_test_support.h"

namespace rowcast::sql {
namespace {

using namespace testing;

// Each case is a column declaration, an SQL literal, the type name and the value expected back.
// NUMERIC stays text, because a double could not hold all the digits of 12345678901234567890.5,
// and its scale of 4 pads that to ".5000". REAL 0.1 must equal the double 0.1, not the widened
// float 0.10000000149.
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
  // The text of a timestamptz depends on the session's time zone, so only its date is checked.
  // 10:00 UTC falls on 2024-05-01 for offsets from -10:00 up to just under +14:00.
  Table tz = QueryAll(*pool, "SELECT '2024-05-01 10:00:00+00'::timestamptz AT TIME ZONE 'UTC' AS plain, "
                             "'2024-05-01 10:00:00+00'::timestamptz AS tz");
  EXPECT_EQ(tz.columns[1].type, "TIMESTAMPTZ");
  ASSERT_TRUE(tz.rows[0][1].is_string());
  EXPECT_TRUE(tz.rows[0][1].get_if<std::string>()->starts_with("2024-05-01 ")) << *tz.rows[0][1].get_if<std::string>();
}

TEST(PostgresTest, AnErrorAfterTheFirstRowsFailsNext) {
  std::shared_ptr<Pool> pool = OpenFields("postgres", PostgresServer());
  // The divisor is 2, 1, then 0, so two rows come before the failure at g = 3. Query itself must
  // succeed and leave the error to Next.
  Result<std::unique_ptr<Rows>> rows =
      pool->Query(Context(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE((*rows)->Next().value_or(false));
  EXPECT_TRUE((*rows)->Next().value_or(false));
  Result<bool> next = (*rows)->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "pq: division by zero");
  // The failed result is destroyed first; the next query then shows that the pool still works
  // after an error in mid-result.
  rows->reset();
  EXPECT_EQ(QueryAll(*pool, "SELECT 2").rows.at(0).at(0), Value(std::int64_t{2}));
}

}  // namespace
}  // namespace rowcast::sql
