// Reading a MySQL data-source name in the Go MySQL driver's syntax:
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&...&paramN=valueN]
// The database name starts after the last "/", the login ends at the last
// "@" before it and the password starts after the first ":" of the login, so
// a password may itself hold "/", "@" and ":". Of the parameters, "charset"
// (the first of a comma list) and "timeout" (a Go duration) are used; the
// others are accepted and ignored.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace rowcast::sql {

struct MysqlDsn {
  std::string user{};
  std::string password{};
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string socket{};  // for "unix"
  std::string database{};
  std::string charset{};  // empty: the back end's default
  std::optional<std::chrono::milliseconds> timeout{};
};

// Fails with the Go driver's wording ("invalid DSN: ..."); the message never
// repeats the text, which holds a password.
Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn);

}  // namespace rowcast::sql
