// What a preview's statement may do and for how long, over real HTTP against
// SQLite files and the MariaDB and PostgreSQL servers of scripts/services.sh:
// it stops after the rows it returns, it is stopped on the server at the
// preview's deadline and when its client goes away, MySQL connections send no
// local file, and unsigned 64-bit values keep their value.
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../services/driver_test_support.h"
#include "../sql/sql_test_support.h"
#include "preview_test_support.h"
#include "wait_until.h"

namespace rowcast::preview {
namespace {

using namespace testing;
using namespace services::testing;  // the database helpers the driver's tests share
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

constexpr const char* kKey = "statement-test-key";

// Waits up to 30 s for `condition`, looking every 50 ms (each look asks the server).
template <class Condition>
bool Eventually(Condition&& condition) {
  return rowcast::testing::WaitUntil(std::forward<Condition>(condition), 30s, 50ms);
}

// One database kind: how to reach it, a statement that runs for ever without
// a row, one that streams rows for ever, and whether a statement whose text
// holds `marker` is running there (other than the asking connection's).
struct Kind {
  std::string name;
  std::string endless;  // `{}`: the marker, as a column alias
  std::string streaming;
  std::function<bool(const std::string& marker)> running;  // null: no server to ask
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

std::shared_ptr<sql::Pool> Admin(const std::string& kind) {
  return sql::testing::OpenFields(kind, kind == "mysql" ? sql::testing::MysqlServer()
                                                        : sql::testing::PostgresServer());
}

// Whether `statement` (which names the marker itself) finds any row.
bool AnyRow(const std::string& kind, const std::string& statement) {
  static std::shared_ptr<sql::Pool> mysql = Admin("mysql");
  static std::shared_ptr<sql::Pool> postgres = Admin("postgres");
  return !sql::testing::QueryAll(kind == "mysql" ? *mysql : *postgres, statement).rows.empty();
}

const Kind kKinds[] = {
    {"sqlite3", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) AS {} FROM n",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i AS {} FROM n", nullptr},
    // MariaDB ends a recursion after max_recursive_iterations (1000 here) unless told otherwise.
    {"mysql",
     "SET STATEMENT max_recursive_iterations = 4294967295 FOR "
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) AS {} FROM n",
     "SELECT seq AS {} FROM seq_1_to_1000000000000",
     [](const std::string& marker) {
       return AnyRow("mysql", fmt::format("SELECT 1 FROM information_schema.PROCESSLIST WHERE INFO LIKE '%{}%' "
                                          "AND ID <> CONNECTION_ID()",
                                          marker));
     }},
    {"postgres", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) AS {} FROM n",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i AS {} FROM n",
     [](const std::string& marker) {
       return AnyRow("postgres", fmt::format("SELECT 1 FROM pg_stat_activity WHERE query LIKE '%{}%' "
                                             "AND state = 'active' AND pid <> pg_backend_pid()",
                                             marker));
     }},
};

// Preview settings that run `statement` on the shared server of `kind`
// ("mysql" or "postgres").
json ServerSettings(const std::string& kind, const std::string& statement) {
  const sql::Endpoint e = kind == "mysql" ? sql::testing::MysqlServer() : sql::testing::PostgresServer();
  return {{"driverName", kind},     {"ip", e.host},          {"port", e.port},  {"username", e.user},
          {"password", e.password}, {"dbName", e.database}, {"sql", statement}};
}

// A preview service on a loopback port of its own that takes kKey.
PreviewOptions KeyedOptions() {
  PreviewOptions o;
  o.address = "127.0.0.1:0";
  o.apiKey = kKey;
  return o;
}

class PreviewStatementTest : public ::testing::TestWithParam<Kind> {
 protected:
  PreviewStatementTest() { SqliteExec(sqlite_file_, "CREATE TABLE IF NOT EXISTS seed (x INT);"); }

  const Kind& kind() const { return GetParam(); }

  json Settings(const std::string& statement) const {
    if (kind().name == "sqlite3") return {{"driverName", "sqlite3"}, {"filepath", sqlite_file_}, {"sql", statement}};
    return ServerSettings(kind().name, statement);
  }

  static PreviewOptions Options(Duration timeout, int threads = 64) {
    PreviewOptions o = KeyedOptions();
    o.threads = threads;
    o.timeout = timeout;
    return o;
  }

  // A marker no other statement holds, to find this test's on the server.
  std::string Marker() const { return sql::testing::UniqueName("m_" + kind().name); }

  void ExpectGoneFromTheServer(const std::string& marker) const {
    if (!kind().running) return;  // SQLite: the answer shows that the call returned
    EXPECT_TRUE(Eventually([&] { return !kind().running(marker); })) << marker << " still runs on the server";
  }

  LogCapture log_{logger::DebugLevel};
  rowcast::testing::TempDir dir_;
  std::string sqlite_file_ = dir_ / "statement.db";
};

// A result without end: five rows come back, and the statement is stopped
// instead of being read to its end.
TEST_P(PreviewStatementTest, ReadingStopsAfterTheRowsReturned) {
  RunningPreview preview(Options(std::chrono::minutes(10)));
  const std::string marker = Marker();
  auto res = preview.Post(Settings(fmt::format(fmt::runtime(kind().streaming), marker)).dump(), std::string(kKey));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, fmt::format(R"([{{"{0}":1}},{{"{0}":2}},{{"{0}":3}},{{"{0}":4}},{{"{0}":5}}])", marker));
  ExpectGoneFromTheServer(marker);
}

// A statement that outlives preview.timeout is stopped on the server and
// answered with an error that says so.
TEST_P(PreviewStatementTest, TheDeadlineStopsTheStatement) {
  RunningPreview preview(Options(std::chrono::seconds(1)));
  const std::string marker = Marker();
  auto res = preview.Post(Settings(fmt::format(fmt::runtime(kind().endless), marker)).dump(), std::string(kKey));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  const nlohmann::json body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["message"], "执行sql语句错误:预览超时(preview.timeout=1s)，语句已取消");
  ExpectGoneFromTheServer(marker);
}

// A client that gives up takes its statement with it: the statement is
// stopped on the server and the only worker serves the next preview.
TEST_P(PreviewStatementTest, AClientThatGoesAwayStopsTheStatement) {
  RunningPreview preview(Options(std::chrono::minutes(10), 1));
  const std::string marker = Marker();
  const std::string body = Settings(fmt::format(fmt::runtime(kind().endless), marker)).dump();
  {
    RawConnection client("127.0.0.1", preview.port());
    ASSERT_TRUE(client.Send(fmt::format("POST /sqlFeed/preview HTTP/1.1\r\nHost: preview\r\nAuthorization: {}\r\n"
                                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        kKey, body.size(), body)));
    if (kind().running) {
      ASSERT_TRUE(Eventually([&] { return kind().running(marker); }));
    }
  }  // the client closes its connection without waiting for the answer
  EXPECT_TRUE(log_.WaitFor(MsgContains("预览请求的客户端已断开，取消语句"), 30s));
  ExpectGoneFromTheServer(marker);
  auto res = preview.Post(Settings("SELECT 7 AS x").dump(), std::string(kKey));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"([{"x":7}])");
}

INSTANTIATE_TEST_SUITE_P(Databases, PreviewStatementTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });

// MySQL previews never send a file of the service's, whatever the statement.
TEST(PreviewMysqlTest, LoadDataLocalInfileSendsNoFile) {
  rowcast::testing::TempDir dir;
  const std::string file = dir / "settings.yaml";
  std::ofstream(file) << "preview: {apiKey: do-not-send-me}\n";
  std::shared_ptr<sql::Pool> admin = Admin("mysql");
  const std::string table = sql::testing::UniqueName("preview_infile");
  sql::testing::Exec(*admin, fmt::format("CREATE TABLE {} (line VARCHAR(200))", table));
  RunningPreview preview(KeyedOptions());
  // Double quotes: a preview's apostrophes reach the database as "u+0027".
  const json settings = ServerSettings("mysql", fmt::format(R"(LOAD DATA LOCAL INFILE "{}" INTO TABLE {})", file, table));
  auto res = preview.Post(settings.dump(), std::string(kKey));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_THAT(res->body, HasSubstr(R"("message":"执行sql语句错误:)"));
  const sql::testing::Table count = sql::testing::QueryAll(*admin, fmt::format("SELECT COUNT(*) FROM {}", table));
  EXPECT_EQ(count.rows.at(0).at(0), Value(std::int64_t{0}));
  sql::testing::Exec(*admin, fmt::format("DROP TABLE {}", table));
}

// BIGINT UNSIGNED values reach the preview's JSON as they are, up to 2^64-1.
TEST(PreviewMysqlTest, UnsignedBigintsKeepTheirValue) {
  std::shared_ptr<sql::Pool> admin = Admin("mysql");
  const std::string table = sql::testing::UniqueName("preview_unsigned");
  sql::testing::Exec(*admin, fmt::format("CREATE TABLE {} (k INT, v BIGINT UNSIGNED)", table));
  sql::testing::Exec(*admin, fmt::format("INSERT INTO {} VALUES (1, 0), (2, 4294967295), (3, 9223372036854775807), "
                                         "(4, 9223372036854775808), (5, 18446744073709551615)",
                                         table));
  RunningPreview preview(KeyedOptions());
  const json settings = ServerSettings("mysql", fmt::format("SELECT v FROM {} ORDER BY k", table));
  auto res = preview.Post(settings.dump(), std::string(kKey));
  sql::testing::Exec(*admin, fmt::format("DROP TABLE {}", table));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"([{"v":0},{"v":4294967295},{"v":9223372036854775807},{"v":9223372036854775808},)"
                       R"({"v":18446744073709551615}])");
}

}  // namespace
}  // namespace rowcast::preview
