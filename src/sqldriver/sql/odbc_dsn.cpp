#include "sqldriver/sql/odbc_dsn.h"

#include <fmt/format.h>

#include "sdk/base/ascii.h"
#include "sdk/numberx/parse.h"
#include "sqldriver/sql/connection.h"

namespace rowcast::sql {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The range is checked on the 64-bit number, before it is narrowed to int. Port 0 is accepted, and
// the code further on treats it as unset.
Result<int> ParsePort(std::string_view text, std::string_view backend) {
  Result<std::int64_t> p = numberx::ParseInt(text);
  if (!p || *p < 0 || *p > 65535) return Fail(fmt::format("{}: invalid port in data-source name", backend));
  return static_cast<int>(*p);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a login part only; unlike in a URL query, "+" stays a plus sign. "%2F" gives 2 * 16 + 15
// = 47, a "/", which could not stand raw in a login because the first "/" ends it.
Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0) {
      return Fail("oracle: invalid %-escape in data-source name");
    }
    out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
    i += 2;
  }
  return out;
}

std::string Pair(std::string_view key, std::string_view value) {
  return fmt::format("{}={};", key, OdbcQuote(value));
}

// FreeTDS ends a braced value at the first "}" that a ";" or the end
// follows and keeps "}}" as two braces, so its values are braced without
// doubling, and a value holding "};" cannot be given at all.
Result<std::string> FreeTdsPair(std::string_view key, std::string_view value) {
  // Braces would not help here: the driver would end "{x};y}" after the x and read the remainder
  // as further settings.
  if (value.find("};") != std::string_view::npos) {
    return Fail(fmt::format("mssql: the {} holds \"}};\", which the FreeTDS driver cannot take", key == "PWD" ? "password" : key));
  }
  // OdbcQuote serves only as the test for whether braces are needed; its doubled form is not used.
  // "a}b" is sent as {a}b}, where OdbcQuote would give {a}}b}. In the format string "{{" and "}}"
  // print single braces.
  if (OdbcQuote(value) == value) return fmt::format("{}={};", key, value);
  return fmt::format("{}={{{}}};", key, value);
}

}  // namespace

// Values with a special character or an outer blank are braced, and each "}" inside is doubled so
// that it does not end the value: "a;b}" becomes {a;b}}}. An empty value stays empty, without
// braces.
std::string OdbcQuote(std::string_view value) {
  bool plain = value.find_first_of(";{}=") == std::string_view::npos &&
               (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

// Keys match in any letter case, unknown keys are skipped, and a repeated setting takes its last
// value. The cut at ";" comes first and knows no quoting, so a value cannot contain one; it can
// contain "=", because only the first one splits the pair.
Result<Endpoint> ParseMssqlDsn(std::string_view dsn) {
  Endpoint e;
  while (!dsn.empty()) {
    std::size_t semi = dsn.find(';');
    std::string_view pair = dsn.substr(0, semi);
    dsn = semi == std::string_view::npos ? std::string_view() : dsn.substr(semi + 1);
    if (TrimBlanks(pair).empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return Fail("mssql: invalid data-source name: a part has no \"=\"");
    std::string key = ascii::ToLower(TrimBlanks(pair.substr(0, eq)));
    std::string_view value = TrimBlanks(pair.substr(eq + 1));
    if (key == "server" || key == "data source" || key == "address" || key == "addr") {
      // SQL Server style puts the port after a comma: "db, 1444" gives host "db" and port 1444. A
      // "port" key writes the same field, so the later of the two wins.
      std::size_t comma = value.find(',');
      e.host = std::string(value.substr(0, comma));
      if (comma != std::string_view::npos) {
        Result<int> port = ParsePort(TrimBlanks(value.substr(comma + 1)), "mssql");
        if (!port) return Fail(port.error());
        e.port = *port;
      }
    } else if (key == "port") {
      Result<int> port = ParsePort(value, "mssql");
      if (!port) return Fail(port.error());
      e.port = *port;
    } else if (key == "user id" || key == "user" || key == "uid") {
      e.user = std::string(value);
    } else if (key == "password" || key == "pwd") {
      e.password = std::string(value);
    } else if (key == "database" || key == "initial catalog") {
      e.database = std::string(value);
    }
  }
  if (e.port == 0) e.port = 1433;
  return e;
}

Result<Endpoint> ParseOracleDsn(std::string_view dsn) {
  constexpr std::string_view kScheme = "oracle://";
  if (!dsn.starts_with(kScheme)) return Fail("oracle: data-source name does not start with oracle://");
  std::string_view rest = dsn.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Endpoint e;
  if (slash != std::string_view::npos) e.service = std::string(rest.substr(slash + 1));
  // The last "@" ends the login, so a password may hold a raw "@". A ":" in the user name must be
  // written "%3A", as the first ":" starts the password.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view login = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = login.find(':');
    Result<std::string> user = PercentDecode(login.substr(0, colon));
    if (!user) return Fail(user.error());
    e.user = *user;
    if (colon != std::string_view::npos) {
      Result<std::string> password = PercentDecode(login.substr(colon + 1));
      if (!password) return Fail(password.error());
      e.password = *password;
    }
  }
  std::size_t colon = authority.rfind(':');
  // A colon with a "]" after it belongs to an IPv6 address, not to a port: "[::1]" gets 1521,
  // while "[::1]:1522" gets 1522. The host keeps its brackets, which the "//host:port/service"
  // form built later needs.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    Result<int> port = ParsePort(authority.substr(colon + 1), "oracle");
    if (!port) return Fail(port.error());
    e.port = *port;
    authority = authority.substr(0, colon);
  } else {
    e.port = 1521;
  }
  e.host = std::string(authority);
  if (e.host.empty()) return Fail("oracle: data-source name has no host");
  return e;
}

Result<std::string> MssqlConnectionString(const Endpoint& e, const Options& options) {
  int port = e.port != 0 ? e.port : 1433;  // an unset port means the server's usual one
  std::string out = Pair("DRIVER", options.Get(kMssqlOdbcDriver));
  std::pair<std::string_view, std::string> fields[] = {
      {"SERVER", e.host}, {"PORT", std::to_string(port)}, {"DATABASE", e.database}, {"UID", e.user},
      {"PWD", e.password}, {"Encryption", "off"}, {"ClientCharset", "UTF-8"}, {"TDS_Version", "7.4"}};
  for (const auto& [key, value] : fields) {
    Result<std::string> pair = FreeTdsPair(key, value);
    if (!pair) return Fail(pair.error());
    out += *pair;
  }
  return out;
}

std::string OracleConnectionString(const Endpoint& e, const Options& options) {
  std::string dbq = fmt::format("//{}:{}/{}", e.host, e.port != 0 ? e.port : 1521, e.service);
  return Pair("DRIVER", options.Get(kOracleOdbcDriver)) + Pair("DBQ", dbq) + Pair("UID", e.user) +
         Pair("PWD", e.password);
}

// The driver name comes from the endpoint rather than from the options, and DBQ carries a file
// path instead of a network address.
std::string AccessConnectionString(const Endpoint& e) {
  return Pair("DRIVER", e.odbc_driver) + Pair("DBQ", e.file) + Pair("UID", e.user) + Pair("PWD", e.password);
}

}  // namespace rowcast::sql
