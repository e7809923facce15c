// sources: the database kinds that a configuration may name, one row each,
// and what follows from a row: the back end that serves the kind (Open finds
// it by its back-end name), how the kind's data-source name is written
// (DataSourceInfoOf), the fields a connection is made from, how the name is
// masked for logs, and whether the preview reads the kind.
//
// The rows are the one list of kinds and of back ends. Adding a kind takes:
//  - one row in kinds.cpp: its name, its back end's name and Open function,
//    how its data-source name is assembled and its endpoint filled, where
//    its secret sits, whether the preview reads it;
//  - for a new client library, one back-end file in sql/ (its Open function,
//    declared in sql/backends.h, and the syntax of its data-source name in
//    its own header comment), its rowcast_sql_backend line in
//    sql/CMakeLists.txt and, for history tables to read it, its SQL dialect
//    in sql/cursor_query.cpp (DialectOf);
//  - for a setting of its client's own, a sql::BackendSetting in that
//    back-end file, which the row's `keys` registers (sql::Options::Slot)
//    and the back end reads (sql::Options::Get); sql.h does not change.
// Nothing else names a kind: the pools, the jobs and the preview find
// everything through the row.
//
// The table is constant. Everything here is callable from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sqldriver/models/models.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::sources {

// One configured database kind ("driverName" of the settings).
struct DatabaseKind {
  std::string_view name;     // as the settings name it, compared exactly
  std::string_view backend;  // the back end's name: in pool keys and logs
  // Opens a pool on the back end (sql/backends.h).
  Result<std::shared_ptr<sql::Pool>> (*open)(const sql::DataSource& source, const sql::Options& options);
  // The data-source name, assembled from the settings.
  std::string (*dsn)(const models::Settings& settings);
  // The fields of the settings that a connection is made from.
  sql::Endpoint (*endpoint)(const models::Settings& settings);
  // The member that holds the kind's secret: logs show the name assembled
  // with the mask in its place. nullptr when the name holds none.
  std::string models::Settings::* secret;
  bool previewed;  // whether the preview service reads this kind
  // The settings keys of the kind's client, filling the SQL client's
  // settings; nullptr for a kind without any.
  void (*keys)(sql::Options& options, const settings::KeyVisit& key) = nullptr;
};

// The kind named `name` (compared exactly), or nullptr for an unknown one.
const DatabaseKind* KindNamed(std::string_view name);

// The data source that `settings` name by their kind: assembled, with the
// fields to connect from, when the kind is known; all empty otherwise.
models::ResolvedSource Resolve(const models::Settings& settings);

// Opens a pool on the back end named `source.backend` (no connection is made
// yet). Fails with `sql: unknown driver "x" (forgotten import?)` for a name
// that no kind's back end has, else as the back end's Open.
Result<std::shared_ptr<sql::Pool>> Open(const sql::DataSource& source, const sql::Options& options = {});

// The settings keys of every kind that has some, in the order of the rows,
// filling `options`.
void DescribeKeys(sql::Options& options, const settings::KeyVisit& key);

// The back-end names Open accepts, sorted, each once.
std::vector<std::string> Backends();

// The back-end name and the data-source name of one Settings record.
struct DataSourceInfo {
  std::string driverName;
  std::string dataSourceName;
};

// Back-end name and data-source name for the configured kind of `settings`
// ("mysql", "sqlserver", "postgres", "oci8", "sqlite3", "access"; compared
// exactly). Both empty for any other kind. (Once models::GetDataSourceInfo.)
DataSourceInfo DataSourceInfoOf(const models::Settings& settings);

}  // namespace rowcast::sources
