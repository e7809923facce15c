// Data-source names read in each back end's syntax, ODBC connection strings,
// and connections refused or impossible without a server (SQL Server and
// Oracle cannot run here: their connection strings are checked as text, and
// the real FreeTDS driver is pointed at a port where nothing listens).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sql_test_support.h"
#include "sqldriver/sql/backends.h"
#include "sqldriver/sql/mysql_dsn.h"
#include "sqldriver/sql/odbc_dsn.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::sql {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAwkward = "p;@/:) \"x'{}";

TEST(MysqlDsnTest, ReadsTheGoDriverSyntax) {
  struct Case {
    std::string dsn;
    MysqlDsn want;
  };
  MysqlDsn plain{.user = "u", .password = "pw", .host = "10.0.0.5", .port = 3307, .database = "plant",
                 .charset = "utf8"};
  MysqlDsn awkward{.user = "rowcast", .password = std::string(kAwkward), .host = "127.0.0.1", .port = 23306,
                   .database = "db", .charset = "utf8"};
  MysqlDsn defaults{};
  MysqlDsn ipv6{.user = "u", .host = "::1", .database = "d"};
  MysqlDsn unix_socket{.user = "u", .password = "p", .net = "unix", .socket = "/run/my.sock", .database = "d"};
  MysqlDsn no_port{.user = "u", .password = "", .host = "db.example", .database = "d",
                   .charset = "utf8mb4", .timeout = std::chrono::milliseconds(1500)};
  std::vector<Case> cases = {
      {"u:pw@tcp(10.0.0.5:3307)/plant?charset=utf8", plain},
      {fmt::format("rowcast:{}@tcp(127.0.0.1:23306)/db?charset=utf8", kAwkward), awkward},
      {"/", defaults},
      {"u@tcp([::1])/d", ipv6},
      {"u:p@unix(/run/my.sock)/d", unix_socket},
      {"u:@tcp(db.example)/d?charset=utf8mb4,utf8&timeout=1.5s", no_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<MysqlDsn> got = ParseMysqlDsn(c.dsn);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->net, c.want.net);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->socket, c.want.socket);
    EXPECT_EQ(got->database, c.want.database);
    EXPECT_EQ(got->charset, c.want.charset);
    EXPECT_EQ(got->timeout, c.want.timeout);
  }
}

TEST(MysqlDsnTest, RefusesMalformedNamesWithoutRepeatingThem) {
  struct Case {
    std::string dsn, error;
  };
  std::vector<Case> cases = {
      {"secretpw", "invalid DSN: missing the slash separating the database name"},
      {"u:secretpw@tcp(h:1/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:secretpw@tcp(h:1)x/db", "invalid DSN: did you forget to escape a param value?"},
      {"u:secretpw@udp(h:1)/db", "invalid DSN: unknown network \"udp\""},
      {"u:secret/pw@tcp(h:1)", "invalid DSN: unknown network"},
      {"u:secretpw@tcp(h:99999)/db", "invalid DSN: invalid port"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Pool>> pool = OpenMysql(DataSource{"mysql", c.dsn, std::nullopt}, Options{});
    ASSERT_FALSE(pool) << c.dsn;
    EXPECT_EQ(pool.error().text(), c.error);
  }
}

TEST(MysqlFieldsTest, RefusesAPortThatDoesNotFitSixteenBits) {
  for (int port : {70000, 65536, -1}) {
    Endpoint e{.host = "127.0.0.1", .port = port, .user = "u", .password = "pw", .database = "d"};
    Result<std::shared_ptr<Pool>> pool = OpenMysql(DataSource{"mysql", "name only", e}, Options{});
    ASSERT_FALSE(pool) << port;
    EXPECT_EQ(pool.error().text(), fmt::format("mysql: invalid port {}", port));
  }
  for (int port : {0, 1, 65535}) {  // 0: the client's default
    Endpoint e{.host = "127.0.0.1", .port = port};
    EXPECT_TRUE(OpenMysql(DataSource{"mysql", "name only", e}, Options{}).has_value()) << port;
  }
}

TEST(MssqlDsnTest, ReadsAdoStyleKeyValuePairs) {
  Result<Endpoint> e =
      ParseMssqlDsn("server=10.0.0.5;port=1433;user id=sa;password=;database=plant;encrypt=disable");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->host, "10.0.0.5");
  EXPECT_EQ(e->port, 1433);
  EXPECT_EQ(e->user, "sa");
  EXPECT_EQ(e->password, "");
  EXPECT_EQ(e->database, "plant");

  Result<Endpoint> comma = ParseMssqlDsn("Server=db1,1500;User ID=u;Password=pw;Initial Catalog=d");
  ASSERT_TRUE(comma) << comma.error().text();
  EXPECT_EQ(comma->host, "db1");
  EXPECT_EQ(comma->port, 1500);
  EXPECT_EQ(comma->database, "d");

  EXPECT_FALSE(ParseMssqlDsn("server=h;garbage"));
  EXPECT_FALSE(ParseMssqlDsn("server=h;port=x"));
}

TEST(OracleDsnTest, ReadsTheUrlAndDecodesTheLogin) {
  Result<Endpoint> e = ParseOracleDsn("oracle://a%2Fb:p%3B%20w@db.example:1522/ORCLPDB1");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->user, "a/b");
  EXPECT_EQ(e->password, "p; w");
  EXPECT_EQ(e->host, "db.example");
  EXPECT_EQ(e->port, 1522);
  EXPECT_EQ(e->service, "ORCLPDB1");

  EXPECT_FALSE(ParseOracleDsn("http://u:p@h:1/s"));
  EXPECT_FALSE(ParseOracleDsn("oracle://u:p%zz@h:1/s"));
  EXPECT_FALSE(ParseOracleDsn("oracle://u:p@h:port/s"));
}

TEST(OdbcQuoteTest, BracesValuesThatCouldEndOrAddAKey) {
  struct Case {
    std::string value, want;
  };
  std::vector<Case> cases = {
      {"", ""},            {"plain", "plain"},   {"a b", "a b"},       {"a;b", "{a;b}"},
      {"a=b", "{a=b}"},    {"x}y", "{x}}y}"},    {"{x", "{{x}"},       {" lead", "{ lead}"},
      {"trail ", "{trail }"}, {"}{", "{}}{}"},   {std::string(kAwkward), "{p;@/:) \"x'{}}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(OdbcQuote(c.value), c.want) << c.value;
}

TEST(OdbcConnectionStringTest, NamesEachFieldOnceWhateverItHolds) {
  Endpoint e{.host = "10.0.0.5", .port = 1433, .user = "sa;UID=x", .password = std::string(kAwkward),
             .database = "plant}", .file = "C:\\data\\plant.mdb", .odbc_driver = "MDBTools", .service = "ORCL"};
  EXPECT_EQ(MssqlConnectionString(e, Options{}).value_or("refused"),
            "DRIVER=FreeTDS;SERVER=10.0.0.5;PORT=1433;DATABASE={plant}};UID={sa;UID=x};"
            "PWD={p;@/:) \"x'{}};Encryption=off;ClientCharset=UTF-8;TDS_Version=7.4;");
  Endpoint closing = e;
  closing.password = "a};b";
  Result<std::string> refused = MssqlConnectionString(closing, Options{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "mssql: the password holds \"};\", which the FreeTDS driver cannot take");
  Options oracle19;
  oracle19.Slot(kOracleOdbcDriver) = "Oracle 19 ODBC driver";
  EXPECT_EQ(OracleConnectionString(e, oracle19),
            "DRIVER=Oracle 19 ODBC driver;DBQ=//10.0.0.5:1433/ORCL;UID={sa;UID=x};PWD={p;@/:) \"x'{}}};");
  EXPECT_EQ(AccessConnectionString(e),
            "DRIVER=MDBTools;DBQ=C:\\data\\plant.mdb;UID={sa;UID=x};PWD={p;@/:) \"x'{}}};");
}

TEST(PostgresDsnTest, RefusesMalformedConninfoWithoutQuotingIt) {
  Result<std::shared_ptr<Pool>> pool =
      OpenPostgres(DataSource{"postgres", "host=h password=se cret", std::nullopt}, Options{});
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().text().starts_with("pq: invalid data-source name: ")) << pool.error().text();
  EXPECT_EQ(pool.error().text().find("cret"), std::string::npos) << pool.error().text();
}

TEST(OracleTest, AMissingOdbcDriverNamesTheSetting) {
  testing::UseTestOdbcDrivers();
  Endpoint e{.host = "127.0.0.1", .port = 1521, .user = "u", .password = "p", .service = "ORCL"};
  std::shared_ptr<Pool> pool = testing::OpenFields("oracle", e);
  Status ping = pool->Ping(Context());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text(),
            "oracle: the ODBC driver \"Oracle 21 ODBC driver\" is not installed; install it or name an installed "
            "driver in the setting \"database.oracleOdbcDriver\"");
}

// Nothing listens on the port: Ping fails at once with the client's reason.
TEST(RefusedTest, PingNamesTheRefusal) {
  testing::UseTestOdbcDrivers();
  int port = testing::RefusingPort();
  struct Case {
    std::string backend, reason;
  };
  std::vector<Case> cases = {
      {"mysql", "Can't connect to server on '127.0.0.1'"},
      {"postgres", "Connection refused"},
      {"mssql", "08001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    Endpoint e{.host = "127.0.0.1", .port = port, .user = "u", .password = "pw", .database = "d"};
    std::shared_ptr<Pool> pool = testing::OpenFields(c.backend, e);
    auto [ctx, cancel] = Context().WithTimeout(5s);
    Status ping = pool->Ping(ctx);
    ASSERT_FALSE(ping);
    EXPECT_NE(ping.error().text().find(c.reason), std::string::npos) << ping.error().text();
    EXPECT_FALSE(ctx.Done()) << "failed by the deadline, not by the refusal";
  }
}

// The server takes the connection but never answers: Ping gives up at the
// context's deadline with an error that says so.
TEST(DeadlineTest, PingGivesUpAtTheDeadlineWhenTheServerNeverAnswers) {
  testing::UseTestOdbcDrivers();
  testing::SilentListener silent;
  struct Case {
    std::string backend, reason;
  };
  std::vector<Case> cases = {
      {"mysql", fmt::format("mysql: timed out connecting to 127.0.0.1:{}", silent.port())},
      {"postgres", "pq: timed out while connecting to the server"},
      {"mssql", "mssql: odbc: connect: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    Endpoint e{.host = "127.0.0.1", .port = silent.port(), .user = "u", .password = "pw", .database = "d"};
    std::shared_ptr<Pool> pool = testing::OpenFields(c.backend, e);
    auto [ctx, cancel] = Context().WithTimeout(300ms);
    Status ping = pool->Ping(ctx);
    ASSERT_FALSE(ping);
    EXPECT_TRUE(ping.error().text().starts_with(c.reason)) << ping.error().text();
    EXPECT_TRUE(ctx.Done());
  }
}

TEST(DeadlineTest, PingGivesUpAtAnExpiredDeadline) {
  Endpoint e{.host = "127.0.0.1", .port = testing::RefusingPort(), .user = "u", .database = "d"};
  for (std::string backend : {"mysql", "postgres", "sqlite3"}) {
    std::shared_ptr<Pool> pool = testing::OpenFields(backend, e);
    auto [ctx, cancel] = Context().WithCancel();
    cancel();
    Status ping = pool->Ping(ctx);
    ASSERT_FALSE(ping) << backend;
    EXPECT_EQ(ping.error().text(), "context canceled");
  }
}

}  // namespace
}  // namespace rowcast::sql
