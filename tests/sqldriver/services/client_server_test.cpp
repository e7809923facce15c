// The driver against the MariaDB and PostgreSQL servers of scripts/services.sh
// (ROWCAST_TEST_MYSQL, ROWCAST_TEST_PG), logging in with a password that
// breaks naive connection strings.
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver_test_support.h"
#include "../sql/sql_test_support.h"
#include "sqldriver/services/database_driver.h"

namespace rowcast::services {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

struct Server {
  std::string kind;  // configured kind
  sql::Endpoint endpoint;
};

// PostgreSQL folds unquoted column names to lower case, so the id column is
// named in lower case for both servers.
nlohmann::ordered_json SettingsOf(const Server& s, const std::string& statement, const std::string& id_column = "") {
  // An interval of 1 makes the job repeat quickly enough for the tests to see several runs.
  return {{"logicalUid", id_column}, {"driverName", s.kind}, {"ip", s.endpoint.host},     {"port", s.endpoint.port},
          {"username", s.endpoint.user}, {"password", s.endpoint.password}, {"dbName", s.endpoint.database},
          {"sql", statement},     {"interval", 1}};
}

// Runs each test once per server. The parameter serves as the configured kind, as the choice of
// test endpoint and as the start of the expected messages.
class ServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  Server server() const {
    if (GetParam() == "mysql") return {"mysql", sql::testing::MysqlServer()};
    return {"postgres", sql::testing::PostgresServer()};
  }
  std::string backend() const { return GetParam(); }

  void ExpectNoPasswordInLogs(const std::string& password) {
    const std::string text = log_.Text();
    EXPECT_THAT(text, Not(HasSubstr(password)));
    // Also not as it is written inside JSON text.
    const std::string escaped = nlohmann::json(password).dump();
    // dump puts quotes around the text and escapes what is inside: a"b becomes "a\"b", six
    // characters, and substr(1, 4) leaves a\"b to search for.
    EXPECT_THAT(text, Not(HasSubstr(escaped.substr(1, escaped.size() - 2))));
  }

  // Captures from debug level up, so the password search covers the most detailed lines as well.
  LogCapture log_{logger::DebugLevel};
  RecordingApp app_;
};

TEST_P(ServerTest, TableJobReadsRowsAndTypesThem) {
  const Server s = server();
  auto admin = sql::testing::OpenFields(backend(), s.endpoint);
  const std::string table = sql::testing::UniqueName("drv");
  sql::testing::Exec(*admin, fmt::format("CREATE TABLE {} (dev VARCHAR(20), i INT, d DECIMAL(10,2), t VARCHAR(10))",
                                         table));
  sql::testing::Exec(*admin, fmt::format("INSERT INTO {} VALUES ('A', 17, 12.50, 'on'), ('B', -3, 1.25, NULL)", table));
  nlohmann::ordered_json doc = {
      {"tables",
       {{{"id", "t1"},
         {"device",
          {{"tags",
            {{{"id", "i"}, {"columnName", "i"}}, {{"id", "d"}, {"columnName", "d"}}, {{"id", "t"}, {"columnName", "t"}}}},
           {"settings", SettingsOf(s, fmt::format("SELECT * FROM {} ORDER BY dev", table), "dev")}}},
         {"devices", {{{"id", "A"}}, {{"id", "B"}}}}}}}};
  auto client = NewDatabaseDriver();
  ASSERT_TRUE(client->Start(Context(), app_, doc.dump()).has_value());
  auto samples = app_.WaitForSamples(2);
  ASSERT_GE(samples.size(), 2u);
  EXPECT_EQ(samples[0].point.ID, "A");
  const auto& a = *samples[0].point.Fields;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Value, Value(std::int64_t{17}));
  // MySQL names the exact decimal DECIMAL (typed as a float); PostgreSQL NUMERIC (kept as text).
  EXPECT_EQ(a[1].Value, backend() == "mysql" ? Value(12.5) : Value("12.50"));
  EXPECT_EQ(a[2].Value, Value("on"));
  EXPECT_EQ(samples[1].point.ID, "B");
  EXPECT_EQ(samples[1].point.Fields->size(), 2u);  // t is null
  client.reset();
  sql::testing::Exec(*admin, fmt::format("DROP TABLE {}", table));
  ExpectNoPasswordInLogs(s.endpoint.password);
}

TEST_P(ServerTest, DebugLogsInWithTheAwkwardPasswordAndFailsWithAWrongOne) {
  const Server s = server();
  auto client = NewDatabaseDriver();
  Result<Value> ok = client->Debug(Context(), app_, SettingsOf(s, "").dump());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, Value(backend() + "数据库连接成功"));

  Server wrong = s;
  wrong.endpoint.password += "x";
  Result<Value> refused = client->Debug(Context(), app_, SettingsOf(wrong, "").dump());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text().rfind("链接数据库" + backend() + " ", 0), 0u) << refused.error().text();
  EXPECT_THAT(refused.error().text(), HasSubstr("******"));
  ExpectNoPasswordInLogs(s.endpoint.password);
}

// Ends every other session of the test user, as a database restart does.
void KillOtherSessions(const std::string& backend, sql::Pool& admin) {
  if (backend == "postgres") {
    // The SELECT itself does the work: pg_terminate_backend is called for each row that matches,
    // and the rows returned are not needed. The admin's own session is excluded so that it
    // survives.
    sql::testing::QueryAll(admin,
                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                           "AND usename = current_user AND datname = current_database()");
    return;
  }
  auto sessions = sql::testing::QueryAll(
      admin, "SELECT id FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND user = CURRENT_USER()");
  for (const auto& row : sessions.rows) {
    const Value& id = row.at(0);
    // The id may be held as an unsigned or a signed integer, so the unsigned form is tried first
    // and the signed one is the fallback.
    const std::string text = id.get_if<std::uint64_t>() ? std::to_string(*id.get_if<std::uint64_t>())
                                                        : std::to_string(*id.get_if<std::int64_t>());
    sql::testing::Exec(admin, "KILL " + text);
  }
}

TEST_P(ServerTest, AJobHealsAfterItsConnectionsAreKilled) {
  const Server s = server();
  auto admin = sql::testing::OpenFields(backend(), s.endpoint);
  nlohmann::ordered_json doc = {
      {"tables",
       {{{"id", "t1"},
         {"device", {{"tags", {{{"id", "v"}, {"columnName", "v"}}}}, {"settings", SettingsOf(s, "SELECT 'A' AS dev, 1 AS v", "dev")}}},
         {"devices", {{{"id", "A"}}}}}}}};
  auto client = NewDatabaseDriver();
  ASSERT_TRUE(client->Start(Context(), app_, doc.dump()).has_value());
  ASSERT_GE(app_.WaitForSamples(1).size(), 1u);
  KillOtherSessions(backend(), *admin);
  const std::size_t before = app_.samples().size();
  // At most one tick fails on the dead connection; later ticks connect anew.
  EXPECT_GE(app_.WaitForSamples(before + 2, 8s).size(), before + 2);
  client.reset();
  ExpectNoPasswordInLogs(s.endpoint.password);
}

// Without this the TEST_P bodies would not run; each value yields one run of the whole suite.
INSTANTIATE_TEST_SUITE_P(Servers, ServerTest, ::testing::Values("mysql", "postgres"));

}  // namespace
}  // namespace rowcast::services
