// The preview service over real HTTP on loopback, against SQLite files and
// the MariaDB and PostgreSQL servers of scripts/services.sh
// (ROWCAST_TEST_MYSQL, ROWCAST_TEST_PG), whose password holds an apostrophe
// and other characters that break naive connection strings.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../sql/sql_test_support.h"
#include "../services/driver_test_support.h"
#include "http_probes.h"
#include "preview_test_support.h"
#include "sqldriver/preview/swagger.h"

namespace rowcast::preview {
namespace {

using namespace testing;
using namespace services::testing;  // the database helpers the driver's tests share
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The log checks search for the prefix `k3y-`, so a new key must keep it or those checks would
// pass without looking for anything real. The apostrophe makes the key awkward to quote.
constexpr const char* kKey = "k3y-'preview-test";

// The Settings document that reaches `kind`'s test database with `statement`.
json SettingsFor(const std::string& kind, const std::string& statement, const std::string& sqlite_file) {
  // A SQLite database is reached by its path alone, so the document carries no host, login or
  // port.
  if (kind == "sqlite3") return {{"driverName", "sqlite3"}, {"filepath", sqlite_file}, {"sql", statement}};
  // Any kind other than "sqlite3" and "mysql" ends up at the PostgreSQL server.
  const sql::Endpoint e = kind == "mysql" ? sql::testing::MysqlServer() : sql::testing::PostgresServer();
  // The JSON library turns a braced list into an object only if each element is a pair that starts
  // with a string, so every entry here must keep that shape.
  return {{"driverName", kind}, {"ip", e.host},          {"port", e.port}, {"username", e.user},
          {"password", e.password}, {"dbName", e.database}, {"sql", statement}};
}

// Runs each test once per database; the parameter is the driver name that goes into the settings.
class PreviewTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Puts a real database file on disk before the first preview, since a preview opens SQLite files
  // for reading only. The members are already initialized when this body runs, so the path is set.
  PreviewTest() { SqliteExec(sqlite_file_, "CREATE TABLE IF NOT EXISTS seed (x INT);"); }

  // Previews `statement` on this test's database with the right key.
  httplib::Result Preview(const std::string& statement) {
    // Uses the `Bearer ` form of the header; the login and service tests also send the bare key,
    // which is accepted too.
    return preview_.Post(SettingsFor(GetParam(), statement, sqlite_file_).dump(), std::string("Bearer ") + kKey);
  }

  void ExpectNoSecretInLogs() {
    const std::string text = log_.Text();
    // Searching for the prefix instead of the whole key also catches a key that was cut short or
    // had its apostrophe escaped.
    EXPECT_THAT(text, Not(HasSubstr("k3y-"))) << "the API key reached a log line";
    if (GetParam() == "sqlite3") return;
    const std::string password = sql::testing::MysqlServer().password;
    EXPECT_THAT(text, Not(HasSubstr(password)));
    // Log records are JSON, so a password with a quote or backslash would appear there in escaped
    // form and slip past the plain search. `dump` adds a quote at both ends, which `substr` takes
    // off: `a"b` becomes `"a\"b"` and then `a\"b`.
    const std::string escaped = nlohmann::json(password).dump();
    EXPECT_THAT(text, Not(HasSubstr(escaped.substr(1, escaped.size() - 2))));
  }

  // The order of the members matters. The capture starts before the service and, as members are
  // destroyed in reverse, outlives it, so start-up and shutdown lines are caught as well. The path
  // is built from `dir_`, which must therefore come first.
  LogCapture log_{logger::DebugLevel};
  rowcast::testing::TempDir dir_;
  std::string sqlite_file_ = dir_ / "preview.db";
  RunningPreview preview_{kKey};
};

// The recursive query makes twelve rows without needing a table, in a syntax all three databases
// accept. The reply holds the first five in the query's own order.
TEST_P(PreviewTest, FiveRowsOfTwelve) {
  auto res = Preview(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) SELECT i FROM n ORDER BY i");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, R"([{"i":1},{"i":2},{"i":3},{"i":4},{"i":5}])");
  ExpectNoSecretInLogs();
}

// No rows is a success with an empty list, not an error and not `null`.
TEST_P(PreviewTest, NoRowsGiveAnEmptyList) {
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
  // The expected keys are in alphabetical order, not column order, and `n` is missing because it
  // is null. MySQL and PostgreSQL read a bare 1.5 as an exact decimal, which would come back as
  // text, hence `1.5e0` and `::float8`. The SQLite case has no `d` since SQLite has no exact
  // decimal type; its X'7879' is the two bytes of "xy".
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
  // `at` throws for a driver without an entry, so a database added to the suite needs a case here
  // too.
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
  // Only the prefix and the table name are compared, because the rest is each database's own
  // wording.
  EXPECT_THAT(body["message"].get<std::string>(), StartsWith("执行sql语句错误:"));
  EXPECT_THAT(body["message"].get<std::string>(), HasSubstr("no_such_table_here"));
  EXPECT_EQ(body["detail"], body["message"]);
  ExpectNoSecretInLogs();
}

// With an `incremental` block the preview answers what a history table's
// first batch would read: the statement's rows after `start`, in cursor
// order, five at most; a bad block is refused naming its member.
TEST_P(PreviewTest, AnIncrementalBlockShowsTheFirstRowsFromItsStart) {
  const std::string statement =
      "SELECT 8 AS id UNION ALL SELECT 3 UNION ALL SELECT 6 UNION ALL SELECT 1 UNION ALL SELECT 7 "
      "UNION ALL SELECT 2 UNION ALL SELECT 5 UNION ALL SELECT 4";
  struct Case {
    const char* name;
    json block;
    int status;
    std::string body;  // with status 400: what the message holds
  } cases[] = {
      {"from the earliest", {{"columns", {"id"}}}, 200, R"([{"id":1},{"id":2},{"id":3},{"id":4},{"id":5}])"},
      {"after given values", {{"columns", {"id"}}, {"start", {5}}}, 200, R"([{"id":6},{"id":7},{"id":8}])"},
      {"from the latest", {{"columns", {"id"}}, {"start", "latest"}}, 200, "[]"},
      {"a bad batch", {{"columns", {"id"}}, {"batch", 0}}, 400, "incremental.batch"},
      {"an unknown column", {{"columns", {"ts"}}}, 400, "incremental.columns: the statement's result has no column \"ts\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json settings = SettingsFor(GetParam(), statement, sqlite_file_);
    settings["incremental"] = c.block;
    auto res = preview_.Post(settings.dump(), std::string("Bearer ") + kKey);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) EXPECT_EQ(res->body, c.body);
    else EXPECT_THAT(nlohmann::json::parse(res->body)["message"].get<std::string>(), HasSubstr(c.body));
  }
  ExpectNoSecretInLogs();
}

// A refused login is an error reply that names neither the password tried
// nor the real one, in the reply or in the log.
class PreviewLoginTest : public PreviewTest {};

// Needs a server that checks logins, which is why this fixture is separate and SQLite is not among
// its parameters.
TEST_P(PreviewLoginTest, RefusedLoginShowsNoPassword) {
  json settings = SettingsFor(GetParam(), "SELECT 1", sqlite_file_);
  settings["password"] = "wr0ng-'pass";
  auto res = preview_.Post(settings.dump(), std::string(kKey));
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, HasSubstr(R"("message":"执行sql语句错误:)"));
  // `wr0ng` is the part before the apostrophe, so it would be found even if the password had been
  // quoted or escaped on its way into the message.
  EXPECT_THAT(res->body, Not(HasSubstr("wr0ng")));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("wr0ng")));
  ExpectNoSecretInLogs();
}

INSTANTIATE_TEST_SUITE_P(Databases, PreviewTest, ::testing::Values("sqlite3", "mysql", "postgres"));
// Deriving from `PreviewTest` does not run that fixture's tests again: a parameterized test
// belongs to the fixture it names, so this suite holds the login test alone.
INSTANTIATE_TEST_SUITE_P(Servers, PreviewLoginTest, ::testing::Values("mysql", "postgres"));

// The replies that do not depend on a database.
class PreviewServiceTest : public ::testing::Test {
 protected:
  std::string Settings(const std::string& statement) const {
    return SettingsFor("sqlite3", statement, sqlite_file_).dump();
  }
  LogCapture log_{logger::DebugLevel};
  rowcast::testing::TempDir dir_;
  std::string sqlite_file_ = dir_ / "service.db";
  RunningPreview preview_{kKey};
};

TEST_F(PreviewServiceTest, TheKeyDecidesWhetherAStatementRuns) {
  struct Case {
    // Without a value no header is sent, which differs from sending an empty one; both get the
    // reply for a missing token.
    std::optional<std::string> authorization;
    int status;
    std::string body;  // empty: a successful preview
  };
  const std::string not_token = R"({"code":401,"message":"未找到令牌","field":"","detail":"未找到令牌"})";
  const std::string invalid = R"({"code":401,"message":"令牌失效","field":"","detail":"令牌失效"})";
  // The refused values close in on the right one: the key plus one letter shows that a matching
  // start is not enough, and `bearer ` in lower case shows that the prefix is matched by case.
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
  SqliteExec(sqlite_file_, "CREATE TABLE IF NOT EXISTS seed (x INT);");
  for (const Case& c : cases) {
    const std::string what = c.authorization.value_or("<no header>");
    // The marker comes from the statement itself, so seeing it in the reply proves that the
    // statement ran.
    auto res = preview_.Post(Settings("SELECT 'ran' AS marker"), c.authorization);
    EXPECT_EQ(res->status, c.status) << what;
    EXPECT_EQ(res->body, c.status == 200 ? R"([{"marker":"ran"}])" : c.body) << what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  // Some refused headers contain the real key as well, so this covers rejected attempts along with
  // accepted ones.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("k3y-")));
}

TEST(PreviewWithoutKey, EveryPreviewIsRefusedAndAWarningSaysSo) {
  LogCapture log{logger::DebugLevel};
  RunningPreview preview("");
  // The last value matters most: with its prefix removed it equals the empty configured key, and
  // it must still be refused. All three get the reply for an invalid token, even the request
  // without a header, which gets the missing-token reply when a key is configured.
  for (const std::optional<std::string>& auth : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("Bearer ")}) {
    auto res = preview.Post(R"({"driverName":"sqlite3","filepath":":memory:","sql":"SELECT 1"})", auth);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, R"({"code":401,"message":"令牌失效","field":"","detail":"令牌失效"})");
  }
  int warnings = 0;
  for (const nlohmann::json& r : log.Records())
    if (r.value("level", "") == "WARN" && r.value("msg", "").find("preview.apiKey") != std::string::npos)
      ++warnings;
  // One warning for three refused requests, so it is not repeated per request.
  EXPECT_EQ(warnings, 1) << log.Text();
}

TEST_F(PreviewServiceTest, BadRequests) {
  const std::string auth = kKey;
  {
    auto res = preview_.Post("{not json", auth);
    EXPECT_EQ(res->status, 400);
    const nlohmann::json body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["code"], 100020001);
    EXPECT_EQ(body["field"], "");
    // The detail is not pinned to a fixed wording, only required to be non-empty and to end the
    // message after the fixed part.
    const std::string detail = body["detail"];
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(body["message"], "解析请求参数发生错误 - " + detail);
  }
  {
    auto res = preview_.Post(R"({"driverName":"access","dbq":"x.mdb","sql":"SELECT 1"})", auth);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body,
              R"({"code":400,"message":"配置的数据库驱动类型[access]有误！","field":"",)"
              R"("detail":"配置的数据库驱动类型[access]有误！"})");
  }
  {
    // A file that can't be opened is reported with the same prefix as a statement that fails.
    auto res = preview_.Post(R"({"driverName":"sqlite3","filepath":"/no/such/dir/x.db","sql":"SELECT 1"})", auth);
    EXPECT_EQ(res->status, 400);
    EXPECT_THAT(res->body, HasSubstr(R"("message":"执行sql语句错误:)"));
  }
}

// Reads in binary mode so that the comparison sees every byte. A file that can't be opened gives
// an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A preview only reads: a statement that would change a SQLite file is
// refused by the database and the file stays as it was.
TEST_F(PreviewServiceTest, SqliteFilesAreOnlyRead) {
  SqliteExec(sqlite_file_, "CREATE TABLE kept (x INT); INSERT INTO kept VALUES (1);");
  // Taken after the table is filled, so any later difference would come from a preview.
  const std::string before = FileBytes(sqlite_file_);
  const std::string copy = dir_ / "copy.db";
  // The statements write in different ways: rows, schema, a number in the file header, and a
  // second file. `VACUUM INTO` leaves the source file unchanged, so only the check for `copy`
  // would notice it.
  const std::string statements[] = {"INSERT INTO kept VALUES (2)", "CREATE TABLE made (x INT)", "DELETE FROM kept",
                                    "DROP TABLE kept", "PRAGMA user_version = 7", "VACUUM INTO '" + copy + "'"};
  for (const std::string& statement : statements) {
    auto res = preview_.Post(Settings(statement), std::string(kKey));
    EXPECT_EQ(res->status, 400) << statement;
    EXPECT_THAT(res->body, HasSubstr(R"("message":"执行sql语句错误:)")) << statement;
    // This word is from SQLite's own error text and shows that the database refused the write, not
    // some filter on the statement.
    EXPECT_THAT(res->body, HasSubstr("readonly")) << statement;
  }
  EXPECT_EQ(FileBytes(sqlite_file_), before);
  EXPECT_FALSE(std::filesystem::exists(copy));
  // Reading still works after six refusals, and the one original row is there.
  EXPECT_EQ(preview_.Post(Settings("SELECT x FROM kept"), std::string(kKey))->body, R"([{"x":1}])");
}

TEST_F(PreviewServiceTest, RoutesAndSwaggerFiles) {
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
    EXPECT_EQ(res->body, preview::SwaggerDoc());
    const nlohmann::json doc = nlohmann::json::parse(res->body);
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
  EXPECT_TRUE(log_.WaitFor(MsgContains("POST /sqlFeed/preview")));
  EXPECT_TRUE(log_.WaitFor(MsgContains("404 |")));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("body-marker")));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("k3y-")));
}

TEST(PreviewParallel, SixtyFourPreviewsAllAnswer) {
  rowcast::testing::TempDir dir;
  const std::string file = dir / "parallel.db";
  SqliteExec(file, "CREATE TABLE t (i INT); INSERT INTO t VALUES (1), (2), (3), (4), (5), (6), (7);");
  RunningPreview preview(kKey);
  const std::string body = SettingsFor("sqlite3", "SELECT i FROM t ORDER BY i", file).dump();
  // Sized before the threads start: each thread writes only its own element and the vector never
  // moves, so no lock is needed.
  std::vector<std::string> replies(64);
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, i] {
      // An exception that leaves a thread's function ends the whole process. Stored as the reply,
      // it shows up as a failed comparison instead.
      try {
        auto res = preview.Post(body, std::string(kKey));
        replies[i] = std::to_string(res->status) + " " + res->body;
      } catch (const std::exception& e) {
        replies[i] = e.what();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // The table has seven rows, so each client must see the cut at five. The comparison waits until
  // all threads are joined.
  for (const std::string& reply : replies) EXPECT_EQ(reply, R"(200 [{"i":1},{"i":2},{"i":3},{"i":4},{"i":5}])");
}

// The head of a POST to the preview; `extra` holds further header lines.
std::string PreviewHead(const std::string& extra) {
  // The last line break is the blank line that ends the head, so each line in `extra` must bring
  // its own `\r\n`. An empty `extra` still gives a complete head.
  return "POST /sqlFeed/preview HTTP/1.1\r\nHost: preview\r\nContent-Type: application/json\r\n" + extra + "\r\n";
}

// A body far beyond the limit is refused from the request's head alone: the
// reply arrives while most of the body is still unsent.
TEST(PreviewLimits, LargeBodiesAreRefusedBeforeTheyAreRead) {
  RunningPreview preview(kKey);
  // 300 << 20 is 314,572,800 bytes, of which the client sends only the 64 KiB of `part`. A service
  // that waited for the whole body could not answer.
  const std::string huge_length = "Content-Length: " + std::to_string(300 << 20) + "\r\n";
  const std::string key = std::string("Authorization: ") + kKey + "\r\n";
  const std::string too_large = R"({"code":413,"message":"请求体过大","field":"","detail":"请求体过大"})";
  struct Case {
    std::string what;
    std::string head;
    std::string status_line;
    std::string body;
  };
  // The key is judged before the size: without a valid one the same huge length gets 401, and 413
  // is only for a caller with the key.
  const Case cases[] = {
      {"no key", PreviewHead(huge_length), "HTTP/1.1 401",
       R"({"code":401,"message":"未找到令牌","field":"","detail":"未找到令牌"})"},
      {"wrong key", PreviewHead(huge_length + "Authorization: wrong\r\n"), "HTTP/1.1 401",
       R"({"code":401,"message":"令牌失效","field":"","detail":"令牌失效"})"},
      {"key, declared length too large", PreviewHead(huge_length + key), "HTTP/1.1 413", too_large},
  };
  const std::string part(64 << 10, ' ');
  for (const Case& c : cases) {
    RawConnection client("127.0.0.1", preview.port());
    ASSERT_TRUE(client.Send(c.head + part)) << c.what;
    const std::string reply = client.ReadUntilClosed(std::chrono::seconds(30));
    EXPECT_THAT(reply, StartsWith(c.status_line)) << c.what;
    EXPECT_THAT(reply, HasSubstr("\r\n\r\n" + c.body)) << c.what;
  }
}

// A chunked body declares no length: it is read up to the limit and refused there.
TEST(PreviewLimits, ChunkedBodyBeyondTheLimitGets413) {
  RunningPreview preview(kKey);
  RawConnection client("127.0.0.1", preview.port());
  std::string request = PreviewHead(std::string("Authorization: ") + kKey + "\r\nTransfer-Encoding: chunked\r\n");
  const std::string chunk(64 << 10, ' ');
  // Each chunk is its size in hex, a line break, the data and a line break. 65,536 bytes gives
  // `10000`, and 24 chunks make 1.5 MiB, which is past the limit.
  for (int i = 0; i < 24; ++i) request += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  // The empty chunk ends the body properly, so the refusal is about size and not about an
  // unfinished request.
  request += "0\r\n\r\n";
  client.Send(request);  // the service may close before it has taken all of it
  const std::string reply = client.ReadUntilClosed(std::chrono::seconds(30));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(reply, HasSubstr(R"({"code":413,"message":"请求体过大","field":"","detail":"请求体过大"})"));
}

// Clients that never finish a request hold a worker only until the request
// time-out; meanwhile the memory does not grow with what they send.
TEST(PreviewLimits, SlowAndOversizedClientsAreCutOff) {
  rowcast::testing::TempDir dir;
  const std::string file = dir / "slow.db";
  SqliteExec(file, "CREATE TABLE t (i INT); INSERT INTO t VALUES (7);");
  constexpr auto kTimeout = std::chrono::seconds(2);
  // Port 0 lets the system pick a free port, which `port()` then reports. The time-out of two
  // seconds is short so that the cut-offs come quickly.
  RunningPreview preview(PreviewOptions{"127.0.0.1:0", kKey, {}, 64, kTimeout});
  ResetPeakRss();
  // Read right after the reset so that the later peak is measured from the idle level. The
  // attribute is there because the ThreadSanitizer build leaves out the only line that uses it.
  [[maybe_unused]] const std::size_t idle = PeakRss();

  // The threads hold references to the connections. With each one allocated on its own, those
  // references stay valid when the vector grows.
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::atomic<bool> done{false};
  std::vector<std::thread> dribblers;
  // A third send their head a byte at a time, a third stop after the head of
  // an authenticated request, a third send an unauthenticated body of 8 MiB.
  const std::string head = PreviewHead(std::string("Authorization: ") + kKey + "\r\nContent-Length: 100\r\n");
  // With 64 clients, 22 send their head slowly, 21 stop after it and 21 send this body. Kept
  // whole, those bodies would take 21 × 8 = 168 MiB, well over the bound of 64 MiB checked at the
  // end.
  const std::string oversized = PreviewHead("Content-Length: " + std::to_string(8 << 20) + "\r\n");
  const std::string mib(1 << 20, ' ');
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>("127.0.0.1", preview.port()));
    RawConnection& c = *slow.back();
    if (i % 3 == 0) {
      dribblers.emplace_back([&c, &done, &head] {
        // At ten bytes a second the head of over a hundred bytes takes more than ten seconds, far
        // beyond the time-out. The index wraps round, so bytes keep coming until the connection is
        // cut and `Send` fails.
        for (std::size_t at = 0; !done && c.Send(head.substr(at % head.size(), 1)); ++at)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
    } else if (i % 3 == 1) {
      // The head promises 100 bytes of body that never follow.
      c.Send(head);
    } else {
      dribblers.emplace_back([&c, &oversized, &mib] {
        if (!c.Send(oversized)) return;
        // Eight pieces of 1 MiB match the declared length; the loop ends early once the service
        // closes the connection.
        for (int sent = 0; sent < 8 && c.Send(mib); ++sent) {
        }
      });
    }
  }
  // A normal client must be served even though the slow ones were there first.
  auto res = preview.Post(SettingsFor("sqlite3", "SELECT i FROM t", file).dump(), std::string(kKey));
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"([{"i":7}])");
  for (std::size_t i = 0; i < slow.size(); ++i)
    EXPECT_TRUE(slow[i]->ClosedWithin(std::chrono::seconds(30))) << "client " << i << " was not cut off";
  // Set only after every connection was seen to close. Earlier, the slow senders would stop by
  // themselves and the test would no longer show that a client still sending gets cut off.
  done = true;
  // The threads use the connections in `slow`, so they must end before it is destroyed.
  for (std::thread& t : dribblers) t.join();
  // A bound far above noise: each oversized body kept whole would add 8 MiB.
  // ThreadSanitizer's shadow memory and per-thread state alone pass it; the
  // other builds check it.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(PeakRss() - idle, std::size_t{64} << 20);
#endif
}

// A request line or header with no end is refused after its bound (414,
// 431) and the connection closed; what was sent is not kept.
TEST(PreviewLimits, EndlessRequestLineAndHeaderAreRefused) {
  RunningPreview preview(kKey);
  const struct {
    const char* what;
    std::string prefix;
    const char* status_line;
  } cases[] = {
      {"endless request line", "POST /sqlFeed/preview?", "HTTP/1.1 414"},
      {"endless header", "POST /sqlFeed/preview HTTP/1.1\r\nAuthorization: ", "HTTP/1.1 431"},
  };
  ResetPeakRss();
  [[maybe_unused]] const std::size_t before = PeakRss();
  for (const auto& c : cases) {
    const rowcast::testing::ProbeOutcome outcome = rowcast::testing::SendEndlessLine(preview.port(), c.prefix, 20 << 20);
    EXPECT_TRUE(outcome.closed) << c.what;
    EXPECT_THAT(outcome.reply, AnyOf(IsEmpty(), StartsWith(c.status_line))) << c.what;
  }
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(PeakRss() - before, std::size_t{16} << 20);
#endif
}

// Four hundred clients trickling their heads hold no worker: an
// authenticated preview is answered meanwhile.
TEST(PreviewLimits, APreviewIsAnsweredWhileFourHundredClientsTrickle) {
  rowcast::testing::TempDir dir;
  const std::string file = dir / "trickle.db";
  SqliteExec(file, "CREATE TABLE t (i INT); INSERT INTO t VALUES (7);");
  RunningPreview preview(kKey);
  rowcast::testing::TricklingClients slow(preview.port(), 400,
                                          PreviewHead(std::string("Authorization: ") + kKey + "\r\n"), 3s);
  const std::string body = SettingsFor("sqlite3", "SELECT i FROM t", file).dump();
  const std::string request = "POST /sqlFeed/preview HTTP/1.1\r\nHost: preview\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nAuthorization: " + std::string(kKey) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The deadline of this exchange is the check.
  const std::string reply = rowcast::testing::Exchange(preview.port(), request, 2s);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr(R"([{"i":7}])"));
}

// ":port" means every interface, IPv4 and IPv6 alike.
TEST(PreviewAddress, EveryInterfaceServesIpv4AndIpv6) {
  PreviewOptions options;
  options.address = ":0";
  options.apiKey = kKey;
  RunningPreview preview(options);
  for (const std::string host : {"127.0.0.1", "::1"}) {
    RawConnection client(host, preview.port());
    // `Connection: close` makes the service close after its reply, so the read ends at once
    // instead of waiting out its 30 seconds.
    client.Send("GET /sqlFeed/swagger/doc.json HTTP/1.1\r\nHost: preview\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(client.ReadUntilClosed(std::chrono::seconds(30)), StartsWith("HTTP/1.1 200")) << host;
  }
}

}  // namespace
}  // namespace rowcast::preview
