// ODBC connection strings for the back ends that go through unixODBC.
//
// A value that holds ";", "{", "}" or "=", or begins or ends with a blank, is
// put in braces, ODBC's own quoting ({a;b}, with "}" written as "}}"), so
// that no character of a configured value can add or change a key of the
// connection string. Other values stay bare: several drivers (psqlODBC, the
// SQLite driver) keep the braces of a value as part of it.
//
//   mssql   DRIVER=FreeTDS;SERVER=h;PORT=p;DATABASE=d;UID=u;PWD=pw;
//           Encryption=off;ClientCharset=UTF-8;TDS_Version=7.4;
//           (a fixed protocol version: FreeTDS's "auto" probing waits forever
//           on a server that accepts the connection and never answers)
//   oracle  DRIVER=<kOracleOdbcDriver>;DBQ=//h:p/service;UID=u;PWD=pw;
//   odbc    DRIVER=<driver>;DBQ=file;UID=u;PWD=pw;
//
// A configured data-source name is read in its back end's syntax first:
//   mssql   server=h;port=p;user id=u;password=pw;database=d  (ADO style)
//   oracle  oracle://user:pass@host:port/service               (URL, %-escaped)
//   odbc    an ODBC connection string, DRIVER={..};DBQ=..;UID=..;PWD=..;
//           used as it is.
#pragma once

#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::sql {

// The ODBC driver that the "oracle" back end connects through, as its name
// stands in odbcinst.ini. Oracle Instant Client's odbc_update_ini.sh
// registers "Oracle 21 ODBC driver" for release 21, the default here. The
// error for a missing driver names the key, so that an operator knows what
// to change.
inline constexpr BackendSetting kOracleOdbcDriver{"database.oracleOdbcDriver", "Oracle 21 ODBC driver"};
// The ODBC driver that the "mssql" back end connects through (tdsodbc).
inline constexpr BackendSetting kMssqlOdbcDriver{"database.mssqlOdbcDriver", "FreeTDS"};

// `value` as a connection-string value: bare when it is safe so, else in
// braces with each "}" doubled.
std::string OdbcQuote(std::string_view value);

// Reads "server=h;port=p;user id=u;password=pw;database=d;encrypt=disable"
// (keys without regard to case; "server" may also carry "h,port").
Result<Endpoint> ParseMssqlDsn(std::string_view dsn);
// Reads "oracle://user:pass@host:port/service" (user and password %-escaped).
Result<Endpoint> ParseOracleDsn(std::string_view dsn);

// FreeTDS reads braces its own way: a braced value ends at the first "}"
// followed by ";" (or the end) and "}}" is not unescaped, so mssql values are
// braced without doubling and a value holding "};" is refused.
Result<std::string> MssqlConnectionString(const Endpoint& e, const Options& options);
std::string OracleConnectionString(const Endpoint& e, const Options& options);
std::string AccessConnectionString(const Endpoint& e);

}  // namespace rowcast::sql
