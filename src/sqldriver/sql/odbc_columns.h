// The columns of an ODBC result as the ODBC back end reads them (odbc.cpp).
#pragma once

#include <sql.h>

#include <functional>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::sql {

struct OdbcColumns {
  std::vector<Column> columns{};         // name and type name, for Rows
  std::vector<SQLSMALLINT> sql_types{};  // the driver's SQL type: how each value is fetched
  std::vector<bool> is_unsigned{};
  Status names{};  // fails when the count or a name could not be read; the lists are then empty
  Status types{};  // fails when a type name could not be read; the lists are then empty
};

// Describes the result on `stmt`. `failure` turns the failed call's
// diagnostics into the error (`what` names the step).
OdbcColumns DescribeOdbcColumns(SQLHSTMT stmt, const std::function<Error(std::string_view what)>& failure);

}  // namespace rowcast::sql
