// History tables read incrementally, over the back ends that run here
// (PostgreSQL and MariaDB servers, SQLite files): each row published once in
// cursor order across runs and restarts of the job, ties broken by the id,
// microseconds kept, NULL cursors left out, and the start and time settings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "driver_test_support.h"
#include "../sql/sql_test_support.h"
#include "sqldriver/models/models.h"
#include "sqldriver/services/incremental_job.h"
#include "sqldriver/sources/resolve.h"
#include "temp_dir.h"

namespace rowcast::services {
namespace {

using rowcast::testing::TempDir;
using testing::LogCapture;
using testing::RecordingApp;

// What differs between the databases. `name` is also the backend name of the source a job gets,
// and `open` receives the test's directory, which only SQLite uses.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<sql::Pool>(const TempDir&)> open;
  std::string timestamp;  // a zone-less column type with microseconds
};
void PrintTo(const Backend& b, std::ostream* out) { *out << b.name; }

Backend Postgres() {
  return {"postgres", [](const TempDir&) { return sql::testing::OpenFields("postgres", sql::testing::PostgresServer()); },
          "TIMESTAMP(6)"};
}
Backend Mysql() {
  return {"mysql", [](const TempDir&) { return sql::testing::OpenFields("mysql", sql::testing::MysqlServer()); },
          "DATETIME(6)"};
}
Backend Sqlite3() {
  return {"sqlite3",
          [](const TempDir& dir) {
            // The temporary stream leaves an empty file behind, which SQLite takes as an empty
            // database.
            std::ofstream(dir / "h.db");
            return sql::testing::OpenFields("sqlite3", sql::Endpoint{.file = dir / "h.db"});
          },
          "DATETIME"};
}

// Each test has a table and a cursor directory of its own. The jobs that Job() builds within one
// test share the pool, the store and the recording app, so a second call behaves like a restart
// that finds the cursor of the first.
class Incremental : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    pool_ = GetParam().open(dir_);
    // The servers' databases outlive a test, so a fixed name could meet a table left by another
    // run.
    table_ = sql::testing::UniqueName("hist");
    sql::testing::Exec(*pool_, fmt::format("CREATE TABLE {} (ts {}, id BIGINT, v DOUBLE PRECISION, dev VARCHAR(8))",
                                           table_, GetParam().timestamp));
    store_ = std::make_shared<DirectoryCursorStore>(dir_.path() / "state");
    app_ptr_.store(&app_);
  }
  void TearDown() override { sql::testing::Exec(*pool_, "DROP TABLE " + table_); }

  void Insert(std::string_view rows) { sql::testing::Exec(*pool_, fmt::format("INSERT INTO {} VALUES {}", table_, rows)); }

  // A job over the table with `block` as its incremental block.
  std::unique_ptr<IncrementalTableJob> Job(std::string_view block, std::string statement = "") {
    if (statement.empty()) statement = fmt::format("SELECT ts, id, v, dev FROM {}", table_);
    // Doubled braces are fmt's escape for single ones. The statement goes in as a quoted JSON
    // string, while `block` is pasted as it is and must be valid JSON itself.
    const std::string document = fmt::format(
        R"({{"id":"inst","tables":[{{"id":"hist","device":{{"tags":[{{"id":"id","columnName":"id"}},{{"id":"v","columnName":"v"}}],)"
        R"("settings":{{"logicalUid":"dev","sql":{},"incremental":{}}}}},"devices":[{{"id":"d1"}}]}}]}})",
        nlohmann::json(statement).dump(), block);
    Result<models::Config> config = models::DecodeConfig(document);
    if (!config) throw std::runtime_error(config.error().text());
    (void)sources::ResolveConfig(*config);
    auto shared = std::make_shared<const models::Config>(std::move(*config));
    // The aliasing constructor points at the table but shares ownership of the whole config, so
    // the config lives as long as a job holds its table.
    auto table = std::shared_ptr<const models::Table>(shared, &shared->Tables[0]);
    models::ResolvedSource source;
    source.source.backend = GetParam().name;
    source.maskedDsn = "test";
    Result<IncrementalSetup> setup = IncrementalSetupOf(*table, source, "inst", store_);
    if (!setup) throw std::runtime_error(setup.error().text());
    return std::make_unique<IncrementalTableJob>(table, pool_, Context(), app_ptr_, std::move(*setup));
  }

  // The ids of the samples published so far, in order.
  std::vector<std::int64_t> Ids() const {
    std::vector<std::int64_t> out;
    for (const auto& s : app_.samples()) {
      const Value& v = s.point.Fields->at(0).Value;
      // The id may arrive as an integer or as a double; both are brought to int64 so that one
      // expected list serves all back ends. A value of another type is skipped and shows up as a
      // missing id.
      if (const std::int64_t* i = v.get_if<std::int64_t>()) out.push_back(*i);
      else if (const double* d = v.get_if<double>()) out.push_back(static_cast<std::int64_t>(*d));
    }
    return out;
  }

  // Declared first and so destroyed last, after the pool that may have a database file open in it.
  TempDir dir_;
  std::shared_ptr<sql::Pool> pool_;
  std::string table_;
  std::shared_ptr<CursorStore> store_;
  RecordingApp app_;
  std::atomic<api::App*> app_ptr_{nullptr};
};

using IdList = std::vector<std::int64_t>;

TEST_P(Incremental, EveryRowOnceInCursorOrderAcrossRunsAndRestarts) {
  LogCapture logs;
  Insert("('2024-05-01 10:00:00.000001', 2, 1.5, 'd1'), ('2024-05-01 10:00:00.000001', 1, 1, 'd1'), "
         "('2024-05-01 10:00:00.000001', 3, 2, 'd1'), ('2024-05-01 10:00:00.000002', 4, 3, 'd1'), "
         "(NULL, 6, 0, 'd1'), ('2024-05-01 10:00:01', 5, 4, 'd1')");
  // With two rows a batch, the three rows tied at .000001 straddle a batch boundary: ids 1 and 2,
  // then 3 and 4, then 5. A cursor on `ts` alone would lose or repeat row 3.
  const std::string block = R"({"columns":["ts","id"],"batch":2})";
  auto job = Job(block);
  ASSERT_TRUE(job->Run());
  EXPECT_EQ(Ids(), (IdList{1, 2, 3, 4, 5}));
  // The log says that one row has a NULL cursor column and is not published: row 6.
  EXPECT_TRUE(logs.WaitFor(testing::MsgContains("1行的游标列为NULL,不发布"), std::chrono::seconds(5)));
  ASSERT_TRUE(job->Run());
  EXPECT_EQ(Ids().size(), 5u);  // nothing new, nothing again
  // The cursor stands at (10:00:01, 5). Row 7 has the same time but a higher id, so it comes after
  // the cursor and is read.
  Insert("('2024-05-01 10:00:01', 7, 5, 'd1'), ('2024-05-01 10:00:00.000002', 8, 6, 'd1')");
  ASSERT_TRUE(job->Run());
  // Row 8 sorts before the cursor (a late commit without lag): it is not read.
  EXPECT_EQ(Ids(), (IdList{1, 2, 3, 4, 5, 7}));
  const std::optional<StoredCursor> stored = store_->Load(CursorKey{"inst", "hist"}).value();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->values.size(), 2u);
  // Stored values follow the order of `columns`, so index 1 is the id of the last row published.
  EXPECT_EQ(stored->values[1].value, Value(std::int64_t{7}));
  // A new job (a restart) goes on from the stored cursor.
  job = Job(block);
  Insert("('2024-05-01 10:00:02.123456', 9, 7, 'd1')");
  ASSERT_TRUE(job->Run());
  EXPECT_EQ(Ids(), (IdList{1, 2, 3, 4, 5, 7, 9}));
  EXPECT_EQ(app_.samples().back().point.Fields->at(1).Value, Value(7.0));
}

TEST_P(Incremental, AChangedStatementStartsAgainAndSaysSo) {
  LogCapture logs;
  Insert("('2024-05-01 10:00:00', 1, 1, 'd1'), ('2024-05-01 10:00:01', 2, 2, 'd1')");
  ASSERT_TRUE(Job(R"({"columns":["ts","id"]})")->Run());
  // The added condition keeps both rows, so only the statement's text differs. That is enough to
  // drop the cursor and publish 1 and 2 again.
  ASSERT_TRUE(Job(R"({"columns":["ts","id"]})", fmt::format("SELECT ts, id, v, dev FROM {} WHERE id > 0", table_))->Run());
  EXPECT_EQ(Ids(), (IdList{1, 2, 1, 2}));
  EXPECT_TRUE(logs.WaitFor(testing::MsgContains("保存的游标作废"), std::chrono::seconds(5)));
}

TEST_P(Incremental, StartLatestAndExplicitValues) {
  Insert("('2024-05-01 10:00:00', 1, 1, 'd1'), ('2024-05-01 10:00:01', 2, 2, 'd1'), ('2024-05-01 10:00:02', 3, 3, 'd1')");
  // The first run with "latest" publishes none of the three rows present, and the next run
  // publishes only what was added after it.
  auto latest = Job(R"({"columns":["id"],"start":"latest"})");
  ASSERT_TRUE(latest->Run());
  EXPECT_TRUE(Ids().empty());
  Insert("('2024-05-01 10:00:03', 4, 4, 'd1')");
  ASSERT_TRUE(latest->Run());
  EXPECT_EQ(Ids(), (IdList{4}));
  // Both jobs use the key inst/hist. The cursor left by the first has to go, or the second would
  // continue after row 4 instead of using its explicit start.
  ASSERT_TRUE(store_->Reset(CursorKey{"inst", "hist"}));
  // The start is exclusive: row 2 equals (10:00:01, 2) and is left out, so 3 and 4 follow the 4
  // published earlier.
  ASSERT_TRUE(Job(R"({"columns":["ts","id"],"start":["2024-05-01 10:00:01",2]})")->Run());
  EXPECT_EQ(Ids(), (IdList{4, 3, 4}));
}

TEST_P(Incremental, TimeColumnInAZoneAndLagHoldBackNewRows) {
  Insert("('2024-05-01 10:00:00.250', 1, 1, 'd1')");
  // A row a day ahead of the database's clock stays behind a lag of a second.
  const std::string ahead = GetParam().name == "postgres" ? "now() + interval '1 day'"
                            : GetParam().name == "mysql"  ? "NOW(6) + INTERVAL 1 DAY"
                                                          : "datetime('now', '+1 day')";
  // The database computes the time itself, so the row is ahead of the same clock whatever the test
  // machine's clock says.
  sql::testing::Exec(*pool_, fmt::format("INSERT INTO {} SELECT {}, 2, 2, 'd1'", table_, ahead));
  ASSERT_TRUE(Job(R"({"columns":["ts","id"],"lag":"1s","timeColumn":"ts","timeZone":"Asia/Shanghai"})")->Run());
  // An assertion that stops the test, because the next check indexes the first sample.
  ASSERT_EQ(Ids(), (IdList{1}));
  // 10:00:00.250 in Shanghai (UTC+8) is 02:00:00.250 UTC.
  EXPECT_EQ(app_.samples()[0].point.UnixTime, 1714528800250);
}

std::string Name(const ::testing::TestParamInfo<Backend>& p) { return p.param.name; }

// Building the parameters contacts no server: the lambdas look up the server and open the pool
// only when SetUp calls them.
INSTANTIATE_TEST_SUITE_P(Backends, Incremental, ::testing::Values(Postgres(), Mysql(), Sqlite3()), Name);

}  // namespace
}  // namespace rowcast::services
