// sql: the SQL client of the database driver.
//
// A Pool is a handle on one data source: it makes connections when they are
// first needed, keeps idle ones for the next statement and drops a connection
// that failed, so a database that restarts heals by itself on the next use.
// Query runs one statement (no parameters) and returns its result as Rows,
// which stream: rows are read from the connection one at a time and memory
// does not grow with the size of a result.
//
// Back ends, by name (sources::Open picks one by the rows of the database
// kinds, sources/kinds.cpp; adding a database is one file here plus one row
// there):
//   "mysql"     MariaDB Connector/C (MySQL and MariaDB servers)
//   "postgres"  libpq
//   "sqlite3"   SQLite, on a database file
//   "mssql"     SQL Server through unixODBC and FreeTDS's ODBC driver
//   "oracle"    Oracle through unixODBC and Oracle's ODBC driver
//   "odbc"      any ODBC driver named in the connection (Access via mdbtools)
//
// Where to connect. A DataSource carries the data-source name text (`dsn`) in
// the back end's own syntax, which the back end's file describes (mysql_dsn.h,
// postgres.cpp, sqlite3.cpp, odbc_dsn.h). When `fields` is set, the connection is made from those fields alone, each
// handed to the client library as a separate parameter (or quoted in its own
// syntax, e.g. ODBC {..}), so no character of a configured value can change
// what a connection means; `dsn` is then only a name (pool key, masked logs)
// and is never parsed. Without `fields`, `dsn` is parsed in the syntax above.
//
// Values. Each column value arrives as its natural kind: null, bool, int64,
// uint64 (unsigned integer columns), double, std::string (text, exact
// decimals, dates and times in the server's own text form such as
// "2024-05-01 10:00:00") or Bytes (binary columns). A 32-bit float column
// arrives as the double of the decimal the server shows for it (FLOAT 0.1 ->
// 0.1). Column::type is the database type name in upper case as the server
// names it: MySQL INT, BIGINT, BIGINT UNSIGNED, DECIMAL, DOUBLE, VARCHAR,
// DATETIME...; PostgreSQL INT4, INT8, NUMERIC, FLOAT8, TEXT, TIMESTAMPTZ...
// (empty for a type the client does not know by name); SQLite the declared
// type (empty for an expression); ODBC the driver's type name.
//
// Timeouts. Making a connection gives up after Options::connect_timeout, or
// at the deadline of the context given to Query or Ping when that comes
// first (to the millisecond for mysql and postgres; ODBC drivers count login
// time in whole seconds). A statement has no deadline of its own, but one
// run under a context that can be done (a deadline, a cancel function) is
// stopped on the server once that context is done, while it runs and while
// its rows are read: postgres sends a cancel request, mysql a KILL QUERY on
// a second connection (or, failing that, shuts the socket), sqlite3
// interrupts, ODBC calls SQLCancel. The statement then fails with the
// context's error, and its connection is not used again. A caller that
// stops reading early cancels its context before it drops the Rows, so
// that the rest of a large result is not read; under the root context
// dropping the Rows finishes the result as before (postgres cancels, mysql
// reads the rest).
//
// Healing. A connection that failed (lost, killed, server restarted) is
// closed instead of going back to the pool, and an idle connection whose
// server has closed it is noticed before it is used again (through ODBC,
// which shows no socket, by running a cheap statement first), so the next
// statement after a database restart gets a new connection.
//
// Thread-safety: a Pool may be used from any number of threads at once. A
// Rows belongs to one reader at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/value.h"

namespace rowcast::sql {

// One result column. `type` is the database type name in upper case.
struct Column {
  std::string name;
  std::string type;
};

// A value bound to a statement's placeholder, never spliced into its text.
// `type` is the database type name of the column it stands for, as Column
// names it (empty when unknown): back ends that type their parameters bind
// the value in that type, so a timestamp keeps its microseconds and a text
// compares as the column's type. Values: null, bool, int64, uint64, double,
// text (a number, date or time in the database's own text form) or Bytes.
//
// Placeholders in the statement are the back end's own: $1, $2... for
// postgres, ? for the others.
struct Param {
  Value value;
  std::string type{};
};

// Where to connect, field by field. Each back end reads the fields it needs:
//   mysql, postgres, mssql: host, port, user, password, database
//   oracle:                 host, port, user, password, service
//   sqlite3:                file
//   odbc:                   odbc_driver, file (the DBQ), user, password
struct Endpoint {
  std::string host{};
  int port = 0;
  std::string user{};
  std::string password{};
  std::string database{};
  std::string file{};         // SQLite database path; Access DBQ
  std::string odbc_driver{};  // ODBC driver name (Access)
  std::string service{};      // Oracle service name
};

struct DataSource {
  std::string backend{};  // "mysql", "postgres", ... (see above)
  std::string dsn{};      // data-source name text; parsed only when `fields` is empty
  std::optional<Endpoint> fields{};
};

// A setting that one back end's client takes (an ODBC driver's name, say):
// the back end's file declares it, and its kind's row (sources/kinds.cpp)
// registers the key, so a new one needs no field here.
struct BackendSetting {
  std::string_view key;       // the settings key, e.g. "database.oracleOdbcDriver"
  std::string_view fallback;  // its value when nothing sets it
};

// Settings of the client that are not part of a data source.
struct Options {
  // The back ends' own settings, by key (BackendSetting::key).
  std::map<std::string, std::string, std::less<>> backend_settings{};
  // Longest time spent making one connection.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Idle connections kept for the next statement; more are closed.
  int max_idle = 2;
  // SQLite opens its files read-only: no statement can change them.
  bool sqlite_read_only = false;

  // The value of `setting`: as set, else its fallback.
  std::string_view Get(const BackendSetting& setting) const {
    auto it = backend_settings.find(setting.key);
    return it == backend_settings.end() ? setting.fallback : std::string_view(it->second);
  }
  // `setting`'s slot, filled by the settings loader or by a caller.
  std::string& Slot(const BackendSetting& setting) {
    return backend_settings.try_emplace(std::string(setting.key), setting.fallback).first->second;
  }
};

// One streamed result. It holds its connection until it is destroyed; the
// connection then goes back to its pool (or is closed when the pool is
// closed or the connection failed). Not thread-safe.
class Rows {
 public:
  virtual ~Rows() = default;

  // The result's columns, in result order; known from the start.
  virtual const std::vector<Column>& columns() const = 0;

  // Whether the back end could read the result's column names, and their
  // type names. After a failure columns() is empty and Next fails too.
  virtual Status ColumnNamesStatus() const { return {}; }
  virtual Status ColumnTypesStatus() const { return {}; }

  // Moves to the next row: true when there is one, false at the end of the
  // result. An error when reading failed or the pool was closed; Next then
  // keeps failing.
  virtual Result<bool> Next() = 0;

  // The current row, one Value per column. REQUIRES: the last Next returned true.
  virtual const std::vector<Value>& values() const = 0;
};

// A pool of connections to one data source. Thread-safe.
class Pool {
 public:
  virtual ~Pool() = default;

  // Runs `statement` (no parameters) on an idle connection or a new one.
  // Fails with the database's error (a statement that fails before its first
  // row fails here; a failure after some rows fails Rows::Next), the
  // connection error, or "sql: database is closed" after Close. `ctx` bounds
  // making a connection; once `ctx` is done, the statement is stopped and it
  // (or Rows::Next) fails with the context's error (see Timeouts above). A
  // statement without a result set (INSERT, CREATE...) gives Rows without
  // columns and rows.
  virtual Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view statement) = 0;

  // Runs `statement` with `params` bound to its placeholders, in order; as
  // Query otherwise. postgres, mysql and sqlite3 bind them; a pool whose back
  // end does not fails with "sql: this back end takes no bound parameters".
  virtual Result<std::unique_ptr<Rows>> QueryParams(const Context& ctx, std::string_view statement,
                                                    std::span<const Param> params);

  // Really talks to the database: takes an idle connection (or makes one,
  // within ctx's deadline and Options::connect_timeout) and checks it.
  virtual Status Ping(const Context& ctx) = 0;

  // Closes the idle connections; connections held by Rows close when those
  // are destroyed, and their Next fails from now on, as do later Query and
  // Ping. Closing twice is harmless.
  virtual Status Close() = 0;
};

}  // namespace rowcast::sql
