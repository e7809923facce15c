#include "sqldriver/sources/kinds.h"

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "sqldriver/models/masking.h"
#include "sqldriver/sql/backends.h"
#include "sqldriver/sql/odbc_dsn.h"

namespace rowcast::sources {
namespace {

using models::Settings;

// RFC 3986 path-segment escaping, as an Oracle URL's user and password need.
std::string PathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte above 127 stays positive and c >> 4 stays within the 16 digits of
  // kHex. A '/' (0x2F) gives 2 and 15, written %2F; a multi-byte character is escaped byte by
  // byte.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A port that does not fit the client libraries' range is handed on as -1,
// which every back end refuses, rather than wrapped to some other port.
int PortOf(std::int64_t port) { return port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port); }

// The fields of a server reached by host and port.
sql::Endpoint ServerEndpoint(const Settings& s) {
  // Database and service stay unset; DatabaseServer and ServiceServer each add the one their kinds
  // need. Only this port goes through PortOf: the data-source names print the port as configured.
  sql::Endpoint e;
  e.host = s.Ip;
  e.port = PortOf(s.Port);
  e.user = s.Username;
  e.password = s.Password;
  return e;
}

// The connection forms the kinds use: a database on a server, a service
// (Oracle's service name) on a server, a database file, and a file read
// through an ODBC driver.
sql::Endpoint DatabaseServer(const Settings& s) {
  sql::Endpoint e = ServerEndpoint(s);
  e.database = s.DbName;
  return e;
}

sql::Endpoint ServiceServer(const Settings& s) {
  sql::Endpoint e = ServerEndpoint(s);
  e.service = s.ServerName;
  return e;
}

sql::Endpoint DatabaseFile(const Settings& s) {
  // Only the path is set, in line with the sqlite3 row, whose name is the bare path and whose
  // secret is nullptr.
  sql::Endpoint e;
  e.file = s.Filepath;
  return e;
}

sql::Endpoint OdbcFile(const Settings& s) {
  sql::Endpoint e;
  e.odbc_driver = s.Driver;
  e.file = s.Dbq;
  e.user = s.Username;
  e.password = s.Password;
  return e;
}

// Every configured database kind, the one place that knows them.
constexpr std::array kDatabaseKinds{
    DatabaseKind{
        .name = "mysql",
        .backend = "mysql",
        .open = sql::OpenMysql,
        .dsn = [](const Settings& s) {
          return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8", s.Username, s.Password, s.Ip, s.Port, s.DbName);
        },
        .endpoint = DatabaseServer,
        .secret = &Settings::Password,
        .previewed = true,
    },
    DatabaseKind{
        .name = "sqlserver",
        .backend = "mssql",
        .open = sql::OpenMssql,
        .dsn = [](const Settings& s) {
          return fmt::format("server={};port={};user id={};password={};database={};encrypt=disable", s.Ip, s.Port,
                             s.Username, s.Password, s.DbName);
        },
        .endpoint = DatabaseServer,
        .secret = &Settings::Password,
        .previewed = true,
        .keys = [](sql::Options& o, const settings::KeyVisit& key) {
          key({sql::kMssqlOdbcDriver.key, "Database.MssqlOdbcDriver", &o.Slot(sql::kMssqlOdbcDriver),
               sql::kMssqlOdbcDriver.fallback.data(), "ODBC driver through which the `mssql` back end connects"});
        },
    },
    DatabaseKind{
        .name = "postgres",
        .backend = "postgres",
        .open = sql::OpenPostgres,
        .dsn = [](const Settings& s) {
          return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", s.Ip, s.Port,
                             s.Username, s.Password, s.DbName);
        },
        .endpoint = DatabaseServer,
        .secret = &Settings::Password,
        .previewed = true,
    },
    DatabaseKind{
        .name = "oci8",
        .backend = "oracle",
        .open = sql::OpenOracle,
        .dsn = [](const Settings& s) {
          return fmt::format("oracle://{}:{}@{}:{}/{}", PathEscape(s.Username), PathEscape(s.Password), s.Ip, s.Port,
                             s.ServerName);
        },
        .endpoint = ServiceServer,
        .secret = &Settings::Password,
        .previewed = true,
        .keys = [](sql::Options& o, const settings::KeyVisit& key) {
          key({sql::kOracleOdbcDriver.key, "Database.OracleOdbcDriver", &o.Slot(sql::kOracleOdbcDriver),
               sql::kOracleOdbcDriver.fallback.data(),
               "ODBC driver (as odbcinst.ini names it) through which the `oracle` back end connects"});
        },
    },
    DatabaseKind{
        .name = "sqlite3",
        .backend = "sqlite3",
        .open = sql::OpenSqlite3,
        .dsn = [](const Settings& s) { return s.Filepath; },
        .endpoint = DatabaseFile,
        .secret = nullptr,
        .previewed = true,
    },
    DatabaseKind{
        .name = "access",
        .backend = "odbc",
        .open = sql::OpenOdbc,
        .dsn = [](const Settings& s) {
          // In a format string {{ and }} print single braces, so a driver X comes out as
          // DRIVER={X}. ODBC reads a braced value as a whole, even with spaces in it.
          return fmt::format("DRIVER={{{}}};DBQ={};UID={};PWD={};", s.Driver, s.Dbq, s.Username, s.Password);
        },
        .endpoint = OdbcFile,
        .secret = &Settings::Password,
        .previewed = false,
    },
};

// The name of `s` as logs show it: assembled again with the mask in place of
// the secret, so that exactly the secret is hidden.
std::string MaskedDsn(const DatabaseKind& kind, const Settings& s) {
  // With an empty secret there is nothing to hide, and a mask would suggest that a password is
  // set.
  if (kind.secret == nullptr || (s.*kind.secret).empty()) return kind.dsn(s);
  // The mask goes into a copy, so the caller's settings keep the real secret. Masking the field
  // rather than searching the finished text also works when the password equals the user name or
  // the host.
  Settings masked = s;
  masked.*kind.secret = models::kPasswordMask;
  return kind.dsn(masked);
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and is not to be
// freed. No row has an empty name, so empty settings find nothing.
const DatabaseKind* KindNamed(std::string_view name) {
  for (const DatabaseKind& kind : kDatabaseKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

models::ResolvedSource Resolve(const Settings& s) {
  const DatabaseKind* kind = KindNamed(s.DriverName);
  if (kind == nullptr) return {};
  return {.kind = std::string(kind->name),
          .source = {std::string(kind->backend), kind->dsn(s), kind->endpoint(s)},
          .maskedDsn = MaskedDsn(*kind, s)};
}

// Matches the back end, not the kind: "mssql" is found, while "sqlserver" is refused. The first
// matching row wins, so rows that share a back end must also share its open function.
Result<std::shared_ptr<sql::Pool>> Open(const sql::DataSource& source, const sql::Options& options) {
  for (const DatabaseKind& kind : kDatabaseKinds) {
    if (kind.backend == source.backend) return kind.open(source, options);
  }
  return Fail(fmt::format("sql: unknown driver \"{}\" (forgotten import?)", source.backend));
}

void DescribeKeys(sql::Options& options, const settings::KeyVisit& key) {
  for (const DatabaseKind& kind : kDatabaseKinds) {
    if (kind.keys != nullptr) kind.keys(options, key);
  }
}

std::vector<std::string> Backends() {
  std::vector<std::string> names;
  for (const DatabaseKind& kind : kDatabaseKinds) names.emplace_back(kind.backend);
  // std::unique drops only neighbouring duplicates, so the sort must come first. Two kinds served
  // by one back end then still list it once.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

DataSourceInfo DataSourceInfoOf(const Settings& s) {
  const DatabaseKind* kind = KindNamed(s.DriverName);
  if (kind == nullptr) return {};
  return {std::string(kind->backend), kind->dsn(s)};
}

}  // namespace rowcast::sources
