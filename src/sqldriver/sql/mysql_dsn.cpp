/*
 * Splits a MySQL data-source name around its last "/": login and network address lie to the left,
 * database and parameters to the right. ParseMysqlDsn makes the cuts, then hands the address to
 * SplitAddress and the parameters to ParseParams, which both write into the same MysqlDsn. A
 * missing login, network or parameter leaves the struct's default in place, and the first part
 * that cannot be read ends the parse with an error.
 */
#include "sqldriver/sql/mysql_dsn.h"

#include <fmt/format.h>

#include "sdk/base/duration.h"
#include "sdk/numberx/parse.h"
#include "sqldriver/sql/connection.h"

namespace rowcast::sql {
namespace {

// Gives 0 to 15 for either letter case and -1 for any other character, which callers must rule out
// before combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL query unescaping: %XX and "+" for a blank.
Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both digits must be there: for "%4" i + 2 equals the size, so the escape is refused before
      // text[i + 2] is read.
      if (i + 2 >= text.size()) return Fail("invalid DSN: invalid URL escape");
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid DSN: invalid URL escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Status ParseParams(MysqlDsn& cfg, std::string_view params) {
  while (!params.empty()) {
    std::size_t amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return Fail("invalid DSN: invalid parameter (missing '=')");
    std::string_view key = pair.substr(0, eq);
    // Decoding comes after the cuts at "&" and "=", so "%26" can put a literal "&" in a value. It
    // comes before the key is looked at, so a bad escape fails the parse even in a parameter that
    // is otherwise ignored.
    Result<std::string> value = QueryUnescape(pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    if (key == "charset") {
      cfg.charset = value->substr(0, value->find(','));
    } else if (key == "timeout") {
      Result<Duration> d = ParseDuration(*value);
      if (!d) return Fail(fmt::format("invalid DSN: invalid timeout: {}", d.error().text()));
      // The cast drops any fraction of a millisecond: 1500us becomes 1 ms.
      cfg.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
  }
  return {};
}

Status SplitAddress(MysqlDsn& cfg, std::string_view addr) {
  if (cfg.net == "unix") {
    cfg.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    return {};
  }
  if (cfg.net != "tcp") {
    // Without an "@" before the last "/" the network part is the start of the
    // text, which may be "user:password" cut at a "/" of the password.
    if (cfg.net.find(':') != std::string::npos) return Fail("invalid DSN: unknown network");
    return Fail(fmt::format("invalid DSN: unknown network \"{}\"", cfg.net));
  }
  if (addr.empty()) return {};
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {  // [ipv6]:port
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail("invalid DSN: invalid network address");
    // In "[::1]:3307" the bracket closes at index 4, so the host is the 3 characters "::1" and the
    // rest is ":3307".
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("invalid DSN: invalid network address");
      port = rest.substr(1);
    }
  } else if (std::size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  cfg.host = std::string(host);
  // An empty port, as in "db:", keeps the default.
  if (!port.empty()) {
    Result<std::int64_t> p = numberx::ParseInt(port);
    if (!p || *p < 0 || *p > 65535) return Fail("invalid DSN: invalid port");
    cfg.port = static_cast<int>(*p);
  }
  return {};
}

}  // namespace

Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn) {
  MysqlDsn cfg;
  std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail("invalid DSN: missing the slash separating the database name");
  }
  std::string_view left = dsn.substr(0, slash);
  std::string_view address;
  std::string_view net = left;
  if (std::size_t at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view login = left.substr(0, at);
    std::size_t colon = login.find(':');
    cfg.user = std::string(login.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(login.substr(colon + 1));
    net = left.substr(at + 1);
  }
  if (std::size_t paren = net.find('('); paren != std::string_view::npos) {
    if (net.back() != ')') {
      // A raw "/" in a parameter moves the last slash: "u:p@tcp(db:3306)/shop?x=a/b" leaves
      // "tcp(db:3306)/shop?x=a" as the network. A ")" that is present but not last is the sign of
      // that.
      if (net.substr(paren + 1).find(')') != std::string_view::npos) {
        return Fail("invalid DSN: did you forget to escape a param value?");
      }
      return Fail("invalid DSN: network address not terminated (missing closing brace)");
    }
    // For "tcp(db:3307)" paren is 3 and the size 12, so 12 - 3 - 2 = 7 characters remain:
    // "db:3307".
    address = net.substr(paren + 1, net.size() - paren - 2);
    net = net.substr(0, paren);
  }
  if (!net.empty()) cfg.net = std::string(net);
  if (Status s = SplitAddress(cfg, address); !s) return Fail(s.error());

  std::string_view rest = dsn.substr(slash + 1);
  std::size_t question = rest.find('?');
  cfg.database = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    if (Status s = ParseParams(cfg, rest.substr(question + 1)); !s) return Fail(s.error());
  }
  return cfg;
}

}  // namespace rowcast::sql
