// The preview service over real HTTP on loopback, against SQLite files and
// the MariaDB and PostgreSQL servers of scripts/services.sh
// (ROWCAST_TEST_MYSQL, ROWCAST_TEST_PG), whose password holds an apostrophe
// and other characters that break naive connection strings.
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../sql/sql_test_support.h"
#include "driver_test_support.h"
#include "preview_test_support.h"
#include "sqldriver/web/swagger.h"

namespace rowcast::services {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;

// The log checks look for the first four characters only, so a shortened key would be found as
// well.
constexpr const char* kKey = "k3y-'preview-test";

// The Settings document that reaches `kind`'s test database with `statement`.
json SettingsFor(const std::string& kind, const std::string& statement, const std::string& sqlite_file) {
  // SQLite is reached by a file path alone; the servers need host, port, login and database name.
  if (kind == "sqlite3") return {{"driverName", "sqlite3"}, {"filepath", sqlite_file}, {"sql", statement}};
  const sql::Endpoint e = kind == "mysql" ? sql::testing::MysqlServer() : sql::testing::PostgresServer();
  return {{"driverName", kind}, {"ip", e.host},          {"port", e.port}, {"username", e.user},
          {"password", e.password}, {"dbName", e.database}, {"sql", statement}};
}

// Runs each test once per database kind, against a preview service of its own. The log capture is
// declared first and the service last, so the capture is in place before the service starts and
// remains until it has been destroyed.
class PreviewTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Default member initialisers run before this body, so the path is already set. The file is
  // created for the server databases too, which do not use it.
  PreviewTest() { SqliteExec(sqlite_file_, "CREATE TABLE IF NOT EXISTS seed (x INT);"); }

  // Previews `statement` on this test's database with the right key.
  httplib::Result Preview(const std::string& statement) {
    return preview_.Post(SettingsFor(GetParam(), statement, sqlite_file_).dump(), std::string("Bearer ") + kKey);
  }

  void ExpectNoSecretInLogs() {
    const std::string text = log_.Text();
    EXPECT_THAT(text, Not(HasSubstr("k3y-"))) << "the API key reached a log line";
    // A SQLite preview has no password to look for.
    if (GetParam() == "sqlite3") return;
    const std::string password = sql::testing::MysqlServer().password;
    EXPECT_THAT(text, Not(HasSubstr(password)));
    // A log line may hold the password in JSON form, where a quote or backslash is escaped and a
    // plain search would miss it. dump() gives that form with quotes around it, and substr takes
    // off the first and last character.
    const std::string escaped = nlohmann::json(password).dump();
    EXPECT_THAT(text, Not(HasSubstr(escaped.substr(1, escaped.size() - 2))));
  }

  LogCapture log_;
  rowcast::testing::TempDir dir_;
  std::string sqlite_file_ = dir_ / "preview.db";
  RunningPreview preview_{kKey};
};

TEST_P(PreviewTest, FiveRowsOfTwelve) {
  // The query yields 1 to 12, and the reply stops after the fifth row.
  auto res = Preview(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) SELECT i FROM n ORDER BY i");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, R"([{"i":1},{"i":2},{"i":3},{"i":4},{"i":5}])");
  ExpectNoSecretInLogs();
}

TEST_P(PreviewTest, NoRowsGiveAnEmptyList) {
  // The false condition gives a result with a column but no rows, and the body must be an empty
  // array rather than null or nothing.
  auto res = Preview("SELECT 1 AS i FROM (SELECT 1 AS x) AS t WHERE 1 = 0");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "[]");
}

// Nulls left out, bytes as text, a text literal with an apostrophe, exact
// decimals as the client gives them (text), a later column of a name wins.
TEST_P(PreviewTest, RowValues) {
  struct Case {
    std::string statement, want;
  };
  // Keys come back in alphabetical order, not in that of the SELECT list, so `a` leads although it
  // is selected last. `n` is NULL and has no key. In MySQL 1.5e0 is a double, whereas a bare 1.5
  // would be an exact decimal and come back as text like `d`. The value of `u` is 2^64 - 1, which
  // fits neither int64 nor a double exactly, so it shows that unsigned values keep all digits.
  // X'7879' is the two bytes of "xy".
  const std::map<std::string, Case> cases = {
      {"mysql",
       {"SELECT 1 AS i, 'it''s' AS s, NULL AS n, CAST('xy' AS BINARY) AS b, 1.5e0 AS f, "
        "CAST(2.50 AS DECIMAL(5,2)) AS d, 18446744073709551615 AS u, 1 AS a, 2 AS a",
        R"([{"a":2,"b":"xy","d":"2.50","f":1.5,"i":1,"s":"it's","u":18446744073709551615}])"}},
      {"postgres",
       {"SELECT 1 AS i, 'it''s'::text AS s, NULL AS n, 'xy'::bytea AS b, 1.5::float8 AS f, "
        "2.50::numeric(5,2) AS d, true AS t, 1 AS a, 2 AS a",
        R"([{"a":2,"b":"xy","d":"2.50","f":1.5,"i":1,"s":"it's","t":true}])"}},
      {"sqlite3",
       {"SELECT 1 AS i, 'it''s' AS s, NULL AS n, X'7879' AS b, 1.5 AS f, 1 AS a, 2 AS a",
        R"([{"a":2,"b":"xy","f":1.5,"i":1,"s":"it's"}])"}},
  };
  // at() throws for a database without a case, so a new parameter cannot pass unnoticed.
  const Case& c = cases.at(GetParam());
  auto res = Preview(c.statement);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, c.want);
  ExpectNoSecretInLogs();
}

TEST_P(PreviewTest, StatementRefusedByTheDatabase) {
  auto res = Preview("SELECT * FROM no_such_table_here");
  EXPECT_EQ(res->status, 400);
  const nlohmann::json body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["code"], 400);
  EXPECT_EQ(body["field"], "");
  // The prefix means "error executing the SQL statement"; the database's own text follows it and
  // names the missing table.
  EXPECT_THAT(body["message"].get<std::string>(), StartsWith("执行sql语句错误:"));
  EXPECT_THAT(body["message"].get<std::string>(), HasSubstr("no_such_table_here"));
  // The same text is sent twice, as message and as detail.
  EXPECT_EQ(body["detail"], body["message"]);
  ExpectNoSecretInLogs();
}

// A refused login is an error reply that names neither the password tried
// nor the real one, in the reply or in the log.
class PreviewLoginTest : public PreviewTest {};

TEST_P(PreviewLoginTest, RefusedLoginShowsNoPassword) {
  json settings = SettingsFor(GetParam(), "SELECT 1", sqlite_file_);
  // The wrong password has an apostrophe too, so quoting is also put to the test on the path where
  // the login fails.
  settings["password"] = "wr0ng-'pass";
  // The bare key, without "Bearer ", is accepted as well. A 401 here would mean that the login was
  // never tried.
  auto res = preview_.Post(settings.dump(), std::string(kKey));
  EXPECT_EQ(res->status, 400);
  // A failed login is reported with the same prefix as a failed statement.
  EXPECT_THAT(res->body, HasSubstr(R"("message":"执行sql语句错误:)"));
  EXPECT_THAT(res->body, Not(HasSubstr("wr0ng")));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("wr0ng")));
  ExpectNoSecretInLogs();
}

INSTANTIATE_TEST_SUITE_P(Databases, PreviewTest, ::testing::Values("sqlite3", "mysql", "postgres"));
// SQLite has no login to refuse. The derived fixture exists so that this suite can have a shorter
// list of databases than PreviewTest.
INSTANTIATE_TEST_SUITE_P(Servers, PreviewLoginTest, ::testing::Values("mysql", "postgres"));

// The replies that do not depend on a database.
class PreviewServiceTest : public ::testing::Test {
 protected:
  std::string Settings(const std::string& statement) const {
    return SettingsFor("sqlite3", statement, sqlite_file_).dump();
  }
  // Whether a statement of a refused request ran: it would have made this table.
  bool MarkerExists() const {
    try {
      // Selecting from a missing table makes SqliteExec throw, which the handler turns into false.
      // Any other failure to read the file also counts as "no marker".
      SqliteExec(sqlite_file_, "SELECT * FROM ran;");
      return true;
    } catch (...) {
      return false;
    }
  }

  LogCapture log_;
  rowcast::testing::TempDir dir_;
  std::string sqlite_file_ = dir_ / "service.db";
  RunningPreview preview_{kKey};
};

// Each case sends a statement that leaves a table behind, so the test sees not only the status but
// also whether the statement reached the database.
TEST_F(PreviewServiceTest, TheKeyDecidesWhetherAStatementRuns) {
  struct Case {
    std::optional<std::string> authorization;
    int status;
    std::string body;  // empty: a successful preview
  };
  // The first reply means "no token found", for a missing or empty header; the second means "token
  // invalid", for a header that does not match.
  const std::string not_token = R"({"code":401,"message":"未找到令牌","field":"","detail":"未找到令牌"})";
  const std::string invalid = R"({"code":401,"message":"令牌失效","field":"","detail":"令牌失效"})";
  // The key with an "x" appended shows that a matching beginning is not enough, and lower-case
  // "bearer " that the scheme is matched by case.
  const Case cases[] = {
      {std::nullopt, 401, not_token},
      {std::string(""), 401, not_token},
      {std::string("wrong"), 401, invalid},
      {std::string("Bearer wrong"), 401, invalid},
      {std::string(kKey) + "x", 401, invalid},
      {std::string("bearer ") + kKey, 401, invalid},
      {std::string(kKey), 200, ""},
      {std::string("Bearer ") + kKey, 200, ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.authorization.value_or("<no header>");
    // Without this the table of one accepted case would still be there for the next, whose CREATE
    // TABLE would then fail.
    SqliteExec(sqlite_file_, "DROP TABLE IF EXISTS ran;");
    auto res = preview_.Post(Settings("CREATE TABLE ran (x INT)"), c.authorization);
    EXPECT_EQ(res->status, c.status) << what;
    if (c.status == 200) {
      // CREATE TABLE gives no rows, so success looks like an empty result.
      EXPECT_EQ(res->body, "[]") << what;
      EXPECT_TRUE(MarkerExists()) << what;
    } else {
      EXPECT_EQ(res->body, c.body) << what;
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
      EXPECT_FALSE(MarkerExists()) << what << ": the statement ran";
    }
  }
  EXPECT_THAT(log_.Text(), Not(HasSubstr("k3y-")));
}

TEST(PreviewWithoutKey, EveryPreviewIsRefusedAndAWarningSaysSo) {
  LogCapture log;
  RunningPreview preview("");
  // No header at all also gets the "token invalid" reply here, not the "no token found" of the
  // test above.
  for (const std::optional<std::string>& auth : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("Bearer ")}) {
    auto res = preview.Post(R"({"driverName":"sqlite3","filepath":":memory:","sql":"SELECT 1"})", auth);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, R"({"code":401,"message":"令牌失效","field":"","detail":"令牌失效"})");
  }
  // Three requests but one warning: it is not repeated for each refused preview.
  int warnings = 0;
  for (const nlohmann::json& r : log.Records())
    if (r.value("level", "") == "WARN" && r.value("msg", "").find("preview.apiKey") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1) << log.Text();
}

TEST_F(PreviewServiceTest, BadRequests) {
  const std::string auth = kKey;
  {
    auto res = preview_.Post("{not json", auth);
    EXPECT_EQ(res->status, 400);
    const nlohmann::json body = nlohmann::json::parse(res->body);
    // A body that is not JSON has an error code of its own, while the HTTP status stays 400.
    EXPECT_EQ(body["code"], 100020001);
    EXPECT_EQ(body["field"], "");
    const std::string detail = body["detail"];
    EXPECT_FALSE(detail.empty());
    // The parser's text is not fixed here; the test only requires that the message is the prefix
    // followed by the detail.
    EXPECT_EQ(body["message"], "解析请求参数发生错误 - " + detail);
  }
  {
    // The driver type is refused by name, with a message that quotes it in brackets.
    auto res = preview_.Post(R"({"driverName":"access","dbq":"x.mdb","sql":"SELECT 1"})", auth);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body,
              R"({"code":400,"message":"配置的数据库驱动类型[access]有误！","field":"",)"
              R"("detail":"配置的数据库驱动类型[access]有误！"})");
  }
  {
    // SQLite can create a missing file but not a missing directory, so opening fails and is
    // reported like a failed statement.
    auto res = preview_.Post(R"({"driverName":"sqlite3","filepath":"/no/such/dir/x.db","sql":"SELECT 1"})", auth);
    EXPECT_EQ(res->status, 400);
    EXPECT_THAT(res->body, HasSubstr(R"("message":"执行sql语句错误:)"));
  }
}

TEST_F(PreviewServiceTest, RoutesAndSwaggerFiles) {
  // The preview path answers only POST; a GET gets 404, the same as an unknown path.
  EXPECT_EQ(preview_.Get("/sqlFeed/preview")->status, 404);
  EXPECT_EQ(preview_.Get("/nowhere")->status, 404);
  {
    auto res = preview_.Get("/sqlFeed/swagger/nothing.txt");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "Not Found");
  }
  {
    auto res = preview_.Get("/sqlFeed/swagger/doc.json");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, web::SwaggerDoc());
    const nlohmann::json doc = nlohmann::json::parse(res->body);
    // Stops here on a mismatch; the document must describe the preview route and nothing else.
    ASSERT_EQ(doc["paths"].size(), 1u);
    EXPECT_TRUE(doc["paths"].contains("/sqlFeed/preview"));
  }
  {
    auto res = preview_.Get("/sqlFeed/swagger/index.html");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(res->body, HasSubstr("<title>Swagger UI</title>"));
  }
  // One access line per request, never its headers or body.
  preview_.Post(Settings("SELECT 'body-marker'"), std::string(kKey));
  // The access line may be written after the client has its reply, so the test waits for it.
  // Waiting first also gives the two checks for absence below a log that already holds this
  // request.
  EXPECT_TRUE(log_.WaitFor("POST /sqlFeed/preview"));
  EXPECT_TRUE(log_.WaitFor("404 |"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("body-marker")));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("k3y-")));
}

TEST(PreviewParallel, SixtyFourPreviewsAllAnswer) {
  rowcast::testing::TempDir dir;
  const std::string file = dir / "parallel.db";
  SqliteExec(file, "CREATE TABLE t (i INT); INSERT INTO t VALUES (1), (2), (3), (4), (5), (6), (7);");
  RunningPreview preview(kKey);
  const std::string body = SettingsFor("sqlite3", "SELECT i FROM t ORDER BY i", file).dump();
  // Sized before the threads start, so each writes to its own element and no lock is needed.
  std::vector<std::string> replies(64);
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      // An exception leaving a thread function would end the whole program. Kept as the reply, its
      // text appears in the failed comparison instead.
      try {
        auto res = preview.Post(body, std::string(kKey));
        replies[i] = std::to_string(res->status) + " " + res->body;
      } catch (const std::exception& e) {
        replies[i] = e.what();
      }
    });
  }
  // All clients have to be done before the replies are read, and a thread still joinable at its
  // destruction would terminate the program.
  for (std::thread& t : clients) t.join();
  for (const std::string& reply : replies) EXPECT_EQ(reply, R"(200 [{"i":1},{"i":2},{"i":3},{"i":4},{"i":5}])");
}

}  // namespace
}  // namespace rowcast::services
