// Data-source names: the input is read as a MySQL DSN, an ADO-style ODBC
// (SQL Server) DSN and an oracle:// URL, and masked as logs show it. Every
// endpoint read is then written as the ODBC connection strings of the
// back ends, which must hold exactly their own keys with the endpoint's
// values: no configured value may add or change a key.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "sqldriver/models/masking.h"
#include "sqldriver/sql/mysql_dsn.h"
#include "sqldriver/sql/odbc_dsn.h"

namespace {

namespace sql = rowcast::sql;
using rowcast::fuzz::Check;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// How a driver reads braced values: ODBC's own rule ("}}" is one "}") or
// FreeTDS's (a braced value ends at the first "}" before ";" or the end).
enum class Braces { kOdbc, kFreeTds };

// The key=value pairs of an ODBC connection string, as a driver reads them;
// nothing when the text cannot be read.
std::optional<Pairs> ReadConnectionString(std::string_view text, Braces braces) {
  Pairs pairs;
  while (!text.empty()) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(text.substr(0, eq));
    text.remove_prefix(eq + 1);
    std::string value;
    if (text.starts_with('{')) {
      std::size_t i = 1;
      for (;; ++i) {
        if (i >= text.size()) return std::nullopt;
        const bool more = i + 1 < text.size();
        if (text[i] == '}') {
          if (braces == Braces::kOdbc && more && text[i + 1] == '}') {
            value += '}';
            ++i;
            continue;
          }
          if (braces == Braces::kOdbc || !more || text[i + 1] == ';') break;
        }
        value += text[i];
      }
      text.remove_prefix(i + 1);
    } else {
      const std::size_t semi = text.find(';');
      value = std::string(text.substr(0, semi));
      text.remove_prefix(semi == std::string_view::npos ? text.size() : semi);
    }
    if (!text.starts_with(';')) return std::nullopt;
    text.remove_prefix(1);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

void CheckConnectionStrings(const sql::Endpoint& e) {
  const sql::Options options;
  const std::string dbq = "//" + e.host + ":" + std::to_string(e.port != 0 ? e.port : 1521) + "/" + e.service;
  Check(ReadConnectionString(sql::OracleConnectionString(e, options), Braces::kOdbc) ==
            Pairs{{"DRIVER", std::string(options.Get(sql::kOracleOdbcDriver))}, {"DBQ", dbq}, {"UID", e.user}, {"PWD", e.password}},
        "the oracle connection string holds exactly its endpoint");
  Check(ReadConnectionString(sql::AccessConnectionString(e), Braces::kOdbc) ==
            Pairs{{"DRIVER", e.odbc_driver}, {"DBQ", e.file}, {"UID", e.user}, {"PWD", e.password}},
        "the access connection string holds exactly its endpoint");
  if (rowcast::Result<std::string> mssql = sql::MssqlConnectionString(e, options)) {
    const Pairs want = {{"DRIVER", std::string(options.Get(sql::kMssqlOdbcDriver))},
                        {"SERVER", e.host},
                        {"PORT", std::to_string(e.port != 0 ? e.port : 1433)},
                        {"DATABASE", e.database},
                        {"UID", e.user},
                        {"PWD", e.password},
                        {"Encryption", "off"},
                        {"ClientCharset", "UTF-8"},
                        {"TDS_Version", "7.4"}};
    Check(ReadConnectionString(*mssql, Braces::kFreeTds) == want, "the mssql connection string holds exactly its endpoint");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dsn = rowcast::fuzz::Text(data, size);
  (void)rowcast::models::MaskDsnText(dsn);
  if (rowcast::Result<sql::MysqlDsn> mysql = sql::ParseMysqlDsn(dsn)) {
    CheckConnectionStrings(sql::Endpoint{.host = mysql->host,
                                         .port = mysql->port,
                                         .user = mysql->user,
                                         .password = mysql->password,
                                         .database = mysql->database,
                                         .file = mysql->socket,
                                         .odbc_driver = mysql->charset});
  }
  if (rowcast::Result<sql::Endpoint> mssql = sql::ParseMssqlDsn(dsn)) CheckConnectionStrings(*mssql);
  if (rowcast::Result<sql::Endpoint> oracle = sql::ParseOracleDsn(dsn)) CheckConnectionStrings(*oracle);
  return 0;
}
