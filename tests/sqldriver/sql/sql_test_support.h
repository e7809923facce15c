// Helpers for the SQL client tests: the test servers of scripts/services.sh,
// running statements and reading whole results, and a test-local ODBC driver
// registry.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/value.h"
#include "sqldriver/sql/sql.h"

namespace rowcast {
// Shows a Value in test failures as its kind and content.
void PrintTo(const Value& value, std::ostream* out);
}  // namespace rowcast

namespace rowcast::sql::testing {

// The shared servers of scripts/services.sh (see TestServers); throw when
// they are not named: the test fails.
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

// One column of a round trip: its declaration, the literal inserted, and the
// type name and value that reading it must give.
struct TypeCase {
  std::string decl, literal, type;
  Value want;
};
// Creates a table with one column per case, inserts one row of the literals,
// reads it back with SELECT * and checks each column (gtest expectations);
// drops the table.
void CheckTypeCases(Pool& pool, const std::vector<TypeCase>& cases);

// A table name no other test run uses at the same time.
std::string UniqueName(std::string_view prefix);

// Points unixODBC at a driver registry of the test's own (ODBCSYSINI) that
// names the installed PostgreSQL, SQLite3 and FreeTDS drivers; once per process.
void UseTestOdbcDrivers();
// A psqlODBC connection string for `server`, every value quoted for ODBC.
std::string PostgresOdbc(const Endpoint& server);

// A loopback port on which nothing listens.
int RefusingPort();

// A loopback port that takes connections (the kernel completes them) but
// never answers: a client waits for the server's first word until it gives up.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace rowcast::sql::testing
