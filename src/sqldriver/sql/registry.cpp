// The back-end registry: the one place that maps back-end names to back ends.
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "sqldriver/sql/backends.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::sql {
namespace {

using OpenFunc = Result<std::shared_ptr<Pool>> (*)(const DataSource&, const Options&);

struct Backend {
  std::string_view name;
  OpenFunc open;
};

// Sorted by name.
constexpr std::array kBackends{
    Backend{"mssql", OpenMssql},       Backend{"mysql", OpenMysql},       Backend{"odbc", OpenOdbc},
    Backend{"oracle", OpenOracle},     Backend{"postgres", OpenPostgres}, Backend{"sqlite3", OpenSqlite3},
};

}  // namespace

// Scans the table for an exact, case-sensitive match and returns whatever that back end's open
// function returns, its errors included. "MySQL" does not find "mysql" and ends in the failure
// below.
Result<std::shared_ptr<Pool>> Open(const DataSource& source, const Options& options) {
  for (const Backend& b : kBackends) {
    if (b.name == source.backend) return b.open(source, options);
  }
  return Fail(fmt::format("sql: unknown driver \"{}\" (forgotten import?)", source.backend));
}

// Copies the names in table order, so the sorted order callers see rests on how kBackends is
// written.
std::vector<std::string> Backends() {
  std::vector<std::string> names;
  for (const Backend& b : kBackends) names.emplace_back(b.name);
  return names;
}

}  // namespace rowcast::sql
