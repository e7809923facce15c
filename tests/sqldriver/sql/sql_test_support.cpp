/*
 * Opens connection pools for the tests and turns failed Results into exceptions, so a test can use
 * the returned pool or table directly. Statements go through QueryAll, which drains the result;
 * CheckTypeCases builds its round trip on that. The rest prepares surroundings: an ODBC registry
 * set up through environment variables, and loopback ports for connections that must fail or hang.
 */
#include "sql_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ports.h"
#include "sqldriver/sources/kinds.h"
#include "sqldriver/sql/odbc_dsn.h"
#include "temp_dir.h"
#include "test_servers.h"

namespace rowcast {

// gtest finds this by argument-dependent lookup, so it has to stay in Value's own namespace.
void PrintTo(const Value& value, std::ostream* out) {
  *out << KindName(value.kind()) << "(";
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Text is quoted, which makes trailing blanks visible, and bytes print as two hex digits
        // each, {0x00, 0xff} as 00ff. Anything else that is not arithmetic prints as "...", with
        // only the kind name to tell it apart.
        if constexpr (std::is_same_v<T, std::string>) {
          *out << '"' << v << '"';
        } else if constexpr (std::is_same_v<T, Bytes>) {
          for (std::uint8_t b : v) *out << fmt::format("{:02x}", b);
        } else if constexpr (std::is_arithmetic_v<T>) {
          *out << fmt::format("{}", v);
        } else {
          *out << "...";
        }
      },
      value.storage());
  *out << ")";
}

}  // namespace rowcast

namespace rowcast::sql::testing {

namespace {

Endpoint EndpointOf(const rowcast::testing::DatabaseAddress& a) {
  return Endpoint{.host = a.host, .port = a.port, .user = a.user, .password = a.password, .database = a.database};
}

}  // namespace

Endpoint MysqlServer() { return EndpointOf(rowcast::testing::TestServers::FromEnvironment().mysql()); }
Endpoint PostgresServer() { return EndpointOf(rowcast::testing::TestServers::FromEnvironment().postgres()); }

// The text "name only" fills the name slot. A back end that connected by it instead of by the
// endpoint's fields would not reach the test's server or file.
std::shared_ptr<Pool> OpenFields(const std::string& backend, const Endpoint& e, const Options& options) {
  Result<std::shared_ptr<Pool>> pool = sources::Open(DataSource{backend, "name only", e}, options);
  if (!pool) throw std::runtime_error(pool.error().text());
  return *pool;
}

std::shared_ptr<Pool> OpenDsn(const std::string& backend, const std::string& dsn, const Options& options) {
  Result<std::shared_ptr<Pool>> pool = sources::Open(DataSource{backend, dsn, std::nullopt}, options);
  if (!pool) throw std::runtime_error(pool.error().text());
  return *pool;
}

// Next has three outcomes: an error, which throws with the statement in its message; false, the
// end of the rows; and true, after which values() holds the current row.
Table QueryAll(Pool& pool, std::string_view statement) {
  Result<std::unique_ptr<Rows>> rows = pool.Query(Context(), statement);
  if (!rows) throw std::runtime_error(fmt::format("{}: {}", statement, rows.error().text()));
  Table t;
  t.columns = (*rows)->columns();
  for (;;) {
    Result<bool> more = (*rows)->Next();
    if (!more) throw std::runtime_error(fmt::format("{}: {}", statement, more.error().text()));
    if (!*more) break;
    t.rows.push_back((*rows)->values());
  }
  return t;
}

// Draining the result matters even for statements without rows: an error that is reported only by
// Next still throws.
void Exec(Pool& pool, std::string_view statement) { QueryAll(pool, statement); }

// Declarations and literals are pasted into the SQL as they are, so a case must bring its own
// quotes. Two cases INT4 and TEXT give "CREATE TABLE types_<pid>_<n> (c0 INT4, c1 TEXT)", and the
// column number leads back to the case.
void CheckTypeCases(Pool& pool, const std::vector<TypeCase>& cases) {
  std::string table = UniqueName("types");
  std::string create = fmt::format("CREATE TABLE {} (", table);
  std::string insert = fmt::format("INSERT INTO {} VALUES (", table);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    create += fmt::format("{}c{} {}", i ? ", " : "", i, cases[i].decl);
    insert += fmt::format("{}{}", i ? ", " : "", cases[i].literal);
  }
  Exec(pool, create + ")");
  Exec(pool, insert + ")");
  Table t = QueryAll(pool, fmt::format("SELECT * FROM {}", table));
  // Dropped before the checks: a failed ASSERT returns from this function at once and would leave
  // the table on the shared server.
  Exec(pool, fmt::format("DROP TABLE {}", table));
  ASSERT_EQ(t.rows.size(), 1u);
  // The two size checks guard the indexing in the loop below.
  ASSERT_EQ(t.columns.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].decl + " " + cases[i].literal);
    EXPECT_EQ(t.columns[i].name, fmt::format("c{}", i));
    EXPECT_EQ(t.columns[i].type, cases[i].type);
    EXPECT_EQ(t.rows[0][i], cases[i].want) << "kind " << KindName(t.rows[0][i].kind());
  }
}

// The process id keeps apart test programs running at once, the atomic counter the calls within
// one: process 4242 gets types_4242_0, then types_4242_1.
std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return fmt::format("{}_{}_{}", prefix, ::getpid(), counter++);
}

void UseTestOdbcDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    static rowcast::testing::TempDir dir;  // lives as long as the process
    const std::string lib = "/usr/lib/x86_64-linux-gnu/odbc/";
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before the environment points at them.
    std::ofstream(dir / "odbcinst.ini") << "[PostgreSQL Unicode]\nDriver=" << lib << "psqlodbcw.so\n\n"
                                        << "[SQLite3]\nDriver=" << lib << "libsqlite3odbc.so\n\n"
                                        << "[FreeTDS]\nDriver=" << lib << "libtdsodbc.so\n";
    // With an empty odbc.ini no data source of the user's own is picked up.
    std::ofstream(dir / "odbc.ini") << "";
    ::setenv("ODBCSYSINI", dir.path().c_str(), 1);
    ::setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
  });
}

std::string PostgresOdbc(const Endpoint& server) {
  // Doubled braces are fmt's escape for single ones. The driver name must match a section of the
  // odbcinst.ini written above.
  return fmt::format("DRIVER={{PostgreSQL Unicode}};SERVER={};PORT={};DATABASE={};UID={};PWD={};BoolsAsChar=0;",
                     OdbcQuote(server.host), server.port, OdbcQuote(server.database), OdbcQuote(server.user),
                     OdbcQuote(server.password));
}

int RefusingPort() { return rowcast::testing::FreeLoopbackPort(); }

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the kernel choose a free one; getsockname
  // then reads it back. Nothing calls accept, so connections wait in the backlog of 64.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace rowcast::sql::testing
