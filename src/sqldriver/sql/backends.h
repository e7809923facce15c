// The back ends of the SQL client, one Open function each. Each opens a pool
// (no connection is made yet); it fails with the back end's message when
// `source.dsn` is parsed and malformed, and its error texts never contain the
// password. The rows of the database kinds (sources/kinds.cpp) name them;
// nothing else does.
#pragma once

#include <memory>

#include "sdk/base/error.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::sql {

Result<std::shared_ptr<Pool>> OpenMysql(const DataSource& source, const Options& options);
Result<std::shared_ptr<Pool>> OpenPostgres(const DataSource& source, const Options& options);
Result<std::shared_ptr<Pool>> OpenSqlite3(const DataSource& source, const Options& options);
// SQL Server, Oracle and generic ODBC share the ODBC back end (odbc.cpp).
Result<std::shared_ptr<Pool>> OpenMssql(const DataSource& source, const Options& options);
Result<std::shared_ptr<Pool>> OpenOracle(const DataSource& source, const Options& options);
Result<std::shared_ptr<Pool>> OpenOdbc(const DataSource& source, const Options& options);

}  // namespace rowcast::sql
