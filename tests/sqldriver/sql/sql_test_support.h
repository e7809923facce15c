// Helpers for the SQL client tests: the test servers of scripts/services.sh,
// running statements and reading whole results, and a test-local ODBC driver
// registry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/value.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::sql::testing {

// The server named by ROWCAST_TEST_MYSQL or ROWCAST_TEST_PG
// (host:port:user:password:db; the password is everything between the user
// and the last field). Throws when the variable is not set: the test fails.
Endpoint ServerFromEnv(const char* variable);
Endpoint MysqlServer();
Endpoint PostgresServer();

// A pool opened from fields; throws when Open fails.
std::shared_ptr<Pool> OpenFields(const std::string& backend, const Endpoint& e, const Options& options = {});
std::shared_ptr<Pool> OpenDsn(const std::string& backend, const std::string& dsn, const Options& options = {});

// Runs `statement` and reads its whole result; throws on any failure.
struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
};
Table QueryAll(Pool& pool, std::string_view statement);
void Exec(Pool& pool, std::string_view statement);

// A table name no other test run uses at the same time.
std::string UniqueName(std::string_view prefix);

// Points unixODBC at a driver registry of the test's own (ODBCSYSINI) that
// names the installed PostgreSQL, SQLite3 and FreeTDS drivers; once per process.
void UseTestOdbcDrivers();

// A loopback port on which nothing listens.
int RefusingPort();

}  // namespace rowcast::sql::testing
