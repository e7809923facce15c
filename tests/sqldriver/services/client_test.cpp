// The driver against SQLite database files, with a recording host.
#include "sqldriver/services/database_driver.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_test_support.h"
#include "metrics_page.h"
#include "wait_until.h"

namespace rowcast::services {
namespace {

using namespace testing;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using rowcast::testing::SampleValue;

// The instance-level settings carry a MySQL password that no log line may show.
constexpr std::string_view kSecret = "s3cr;et@/";

std::string Document(const std::string& tables) {
  return fmt::format(R"({{"id":"i1","device":{{"settings":{{"driverName":"mysql","username":"u","password":"{}",
    "ip":"127.0.0.1","port":1,"dbName":"d"}}}},"tables":[{}]}})",
                     kSecret, tables);
}

std::string SqliteSettings(const std::string& file, const std::string& sql, const std::string& extra = "") {
  return fmt::format(R"({{"driverName":"sqlite3","filepath":"{}","sql":"{}","interval":1{}}})", file, sql, extra);
}

std::vector<std::pair<std::string, Value>> FieldsOf(const entity::Point& p) {
  std::vector<std::pair<std::string, Value>> out;
  for (const entity::Field& f : *p.Fields) out.emplace_back(f.Tag.ID, f.Value);
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : db_(dir_ / "plant.db") {}

  std::shared_ptr<DatabaseDriver> NewDriver() {
    DriverOptions options;
    options.previewServer = [this] {
      ++previews_;
      return Status{};
    };
    return NewDatabaseDriver(std::move(options));
  }

  void ExpectNoSecretInLogs() { EXPECT_THAT(log_.Text(), Not(HasSubstr("s3cr"))); }

  rowcast::testing::TempDir dir_;
  std::string db_;
  LogCapture log_{logger::DebugLevel};
  RecordingApp app_;
  std::atomic<int> previews_{0};
};

TEST_F(ClientTest, TableJobMatchesRowsToDevicesByTheIdColumn) {
  SqliteExec(db_, R"(CREATE TABLE r(deviceId, t DOUBLE, s TEXT);
    INSERT INTO r VALUES ('A', 1.5, '1'), ('C', 2, 'x'), (17, 3, '1'), (NULL, 4, 'y'), (' A ', 5, NULL);)");
  auto client = NewDriver();
  const std::string tables = fmt::format(
      R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}},{{"id":"state","columnName":"s",
      "sourceValue":"1","targetValue":"on"}},{{"id":"none","columnName":"missing"}}],"settings":{}}},
      "devices":[{{"id":"A"}},{{"id":"B"}},{{"id":"17"}}]}})",
      SqliteSettings(db_, "SELECT * FROM r"));
  ASSERT_TRUE(client->Start(Context(), app_, Document(tables)).has_value());
  auto samples = app_.WaitForSamples(3);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].point.ID, "A");
  EXPECT_EQ(samples[0].point.Table, "t1");
  EXPECT_EQ(samples[0].table_field, "t1");
  EXPECT_THAT(FieldsOf(samples[0].point),
              ElementsAre(std::pair<std::string, Value>{"temp", Value(1.5)},
                          std::pair<std::string, Value>{"state", Value("on")}));
  EXPECT_EQ(samples[1].point.ID, "17");
  EXPECT_EQ(samples[2].point.ID, "A");  // blanks around the id do not count
  EXPECT_THAT(FieldsOf(samples[2].point), ElementsAre(std::pair<std::string, Value>{"temp", Value(5.0)}));
  EXPECT_GT(samples[0].point.UnixTime, 1700000000000);

  ASSERT_TRUE(log_.WaitFor(MsgContains("设备表=t1,设备=A,发送数据:{Table:t1 ID:A CID: Fields:[{Tag:{ID:temp")));
  const auto mapped = log_.Matching(Msg("设备表=t1,设备=A,tag=state,映射值转换成功:1->on"));
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(mapped[0]["level"], "INFO");
  EXPECT_EQ(mapped[0]["table"], "t1");
  EXPECT_EQ(mapped[0]["tableData"], "A");
  EXPECT_FALSE(log_.Matching(Msg("设备表=t1,执行sql=SELECT * FROM r")).empty());
  EXPECT_FALSE(log_.Matching(Msg("启动驱动......")).empty());
  EXPECT_FALSE(log_.Matching(Msg("启动接口服务完成")).empty());
  EXPECT_EQ(log_.Matching(Msg("设备表=t1,设备=A.DriverName:或者DataSourceName:为空！")).size(), 1u);
  ExpectNoSecretInLogs();
  EXPECT_EQ(previews_.load(), 1);
}

// The row loop reuses one sample from row to row: each sample must still hold
// exactly its own row's fields, in tag order, whichever tags the rows before
// it had, and a row without any value sends nothing.
TEST_F(ClientTest, EachSampleHoldsOnlyItsOwnRowsFields) {
  SqliteExec(db_, R"(CREATE TABLE r(deviceId TEXT, t DOUBLE, s TEXT);
    INSERT INTO r VALUES ('A', NULL, 'x'), ('A', 1, 'y'), ('A', NULL, NULL), ('A', 2, NULL), ('A', 3, 'z'),
      ('A', NULL, 'w');)");
  auto client = NewDriver();
  const std::string tables = fmt::format(
      R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}},{{"id":"state","columnName":"s"}}],
      "settings":{}}},"devices":[{{"id":"A"}}]}})",
      SqliteSettings(db_, "SELECT * FROM r"));
  ASSERT_TRUE(client->Start(Context(), app_, Document(tables)).has_value());
  using F = std::pair<std::string, Value>;
  const std::vector<std::vector<F>> want = {
      {F{"state", Value("x")}},
      {F{"temp", Value(1.0)}, F{"state", Value("y")}},
      {F{"temp", Value(2.0)}},
      {F{"temp", Value(3.0)}, F{"state", Value("z")}},
      {F{"state", Value("w")}},
  };
  auto samples = app_.WaitForSamples(want.size());
  ASSERT_EQ(samples.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(FieldsOf(samples[i].point), want[i]) << "sample " << i;
    EXPECT_EQ(samples[i].point.ID, "A");
    EXPECT_EQ(samples[i].point.Table, "t1");
  }
  EXPECT_TRUE(log_.WaitFor(Msg("设备表=t1,设备=A,数据点处理后为空，跳过后续处理！")));
}

TEST_F(ClientTest, TypingFailureInTheFifthRowEndsTheRunAfterFourSamples) {
  SqliteExec(db_, R"(CREATE TABLE r(deviceId TEXT, v INT);
    INSERT INTO r VALUES ('A','1'),('A','2'),('A','3'),('A','4'),('A','x'),('A','6');)");
  auto client = NewDriver();
  const std::string tables = fmt::format(
      R"({{"id":"t1","device":{{"tags":[{{"id":"v","columnName":"v"}}],"settings":{}}},"devices":[{{"id":"A"}}]}})",
      SqliteSettings(db_, "SELECT * FROM r"));
  ASSERT_TRUE(client->Start(Context(), app_, Document(tables)).has_value());
  ASSERT_TRUE(log_.WaitFor(MsgContains("匹配设备时发生错误")));
  auto samples = app_.samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ((*samples[3].point.Fields)[0].Value, Value(std::int64_t{4}));
  EXPECT_FALSE(
      log_.Matching(Msg("设备表=t1,匹配设备时发生错误:strconv.ParseInt: parsing \"x\": invalid syntax")).empty());
  // The run read five rows, sent four samples and counts as failed.
  const std::string page = app_.registry.Scrape();
  for (const auto& [series, value] : std::vector<std::pair<std::string, double>>{
           {"rowcast_table_runs_total{table=\"t1\"}", 1},
           {"rowcast_table_failed_runs_total{table=\"t1\"}", 1},
           {"rowcast_table_rows_read_total{table=\"t1\"}", 5},
           {"rowcast_samples_published_total{table=\"t1\"}", 4},
           {"rowcast_samples_failed_total{table=\"t1\"}", 0},
           {"rowcast_table_run_duration_seconds_count{table=\"t1\"}", 1}})
    EXPECT_EQ(SampleValue(page, series), value) << series << "\n" << page;
}

TEST_F(ClientTest, DeviceJobsSendEveryRowAndTheirTableSkipsThem) {
  const std::string own = dir_ / "own.db";
  SqliteExec(db_, "CREATE TABLE r(deviceId TEXT, t DOUBLE); INSERT INTO r VALUES ('D', 1);");
  SqliteExec(own, R"(CREATE TABLE m(t DOUBLE, s TEXT, bad FLOAT);
    INSERT INTO m VALUES (1.25, '1', 'oops'), (2.5, 'x', 1), (NULL, NULL, NULL);)");
  auto client = NewDriver();
  const std::string tables = fmt::format(
      R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}},{{"id":"state","columnName":"s",
      "sourceValue":"1","targetValue":"on"}},{{"id":"bad","columnName":"bad"}}],"settings":{}}},
      "devices":[{{"id":"D","device":{{"settings":{}}}}}]}})",
      SqliteSettings(db_, "SELECT * FROM r"), SqliteSettings(own, "SELECT * FROM m"));
  ASSERT_TRUE(client->Start(Context(), app_, Document(tables)).has_value());
  auto samples = app_.WaitForSamples(2);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_THAT(FieldsOf(samples[0].point), ElementsAre(std::pair<std::string, Value>{"temp", Value(1.25)},
                                                      std::pair<std::string, Value>{"state", Value("on")}));
  EXPECT_THAT(FieldsOf(samples[1].point),
              ElementsAre(std::pair<std::string, Value>{"temp", Value(2.5)},
                          std::pair<std::string, Value>{"state", Value("x")},
                          std::pair<std::string, Value>{"bad", Value(1.0)}));
  EXPECT_EQ(samples[0].point.ID, "D");
  EXPECT_EQ(samples[0].point.Table, "t1");
  ASSERT_TRUE(log_.WaitFor(MsgContains("表下有配置设备独自处理,表跳过 D")));
  const auto typing = log_.Matching(Msg(
      "设备表=t1,设备=D,列名:bad,字符串:oops转化float失败:strconv.ParseFloat: parsing \"oops\": invalid syntax"));
  ASSERT_FALSE(typing.empty());
  EXPECT_EQ(typing[0]["level"], "ERROR");
  EXPECT_EQ(typing[0]["tableData"], "D");
  const auto mapped = log_.Matching(Msg("设备表=t1,设备=D,tag=state,映射值转换成功:1->on"));
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(mapped[0]["level"], "ERROR");
  EXPECT_FALSE(log_.Matching(Msg(fmt::format("设备=D,数据库链接池初始化成功:driverName=sqlite3,dataSourceName={}", own)))
                   .empty());
  ExpectNoSecretInLogs();
}

TEST_F(ClientTest, AFailedWriteIsLoggedAndTheDeviceJobSendsADriverLog) {
  SqliteExec(db_, "CREATE TABLE m(t DOUBLE); INSERT INTO m VALUES (1);");
  app_.FailWritesWith("broker gone");
  auto client = NewDriver();
  const std::string tables = fmt::format(
      R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}}],"settings":{{}}}},
      "devices":[{{"id":"D","device":{{"settings":{}}}}}]}})",
      SqliteSettings(db_, "SELECT * FROM m"));
  ASSERT_TRUE(client->Start(Context(), app_, Document(tables)).has_value());
  ASSERT_TRUE(log_.WaitFor(MsgContains(",失败:broker gone")));
  // The table takes the instance's MySQL database, which refuses: its runs log the failure.
  EXPECT_FALSE(log_.Matching(Msg("设备表=t1,数据库链接池初始化成功:driverName=mysql,"
                                "dataSourceName=u:******@tcp(127.0.0.1:1)/d?charset=utf8"))
                   .empty());
  ASSERT_TRUE(log_.WaitFor(MsgContains("设备表=t1,执行sql=,查询失败:")));
  // The driver log and the counters follow the log lines from the jobs' own threads.
  rowcast::testing::WaitUntil([&] {
    const std::string page = app_.registry.Scrape();
    return !app_.driverLogs().empty() &&
           SampleValue(page, "rowcast_samples_failed_total{table=\"t1\",device=\"D\"}") >= 1 &&
           SampleValue(page, "rowcast_table_failed_runs_total{table=\"t1\"}") >= 1;
  });
  auto logs = app_.driverLogs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].table, "t1");
  EXPECT_EQ(logs[0].id, "D");
  EXPECT_EQ(logs[0].message, "设备表=t1 设备=D,发送数据失败:broker gone");
  // The device job's samples failed; the table's query did.
  const std::string page = app_.registry.Scrape();
  EXPECT_GE(SampleValue(page, "rowcast_samples_failed_total{table=\"t1\",device=\"D\"}"), 1) << page;
  EXPECT_EQ(SampleValue(page, "rowcast_samples_published_total{table=\"t1\",device=\"D\"}"), 0) << page;
  EXPECT_GE(SampleValue(page, "rowcast_table_failed_runs_total{table=\"t1\"}"), 1) << page;
  ExpectNoSecretInLogs();
}

TEST_F(ClientTest, AStalledRunSkipsTicksWithOneWarning) {
  SqliteExec(db_, "CREATE TABLE r(deviceId TEXT, t DOUBLE); INSERT INTO r VALUES ('A', 1);");
  std::atomic<bool> release{false};
  app_.BlockWritesUntil([&] { return release.load(); });
  auto client = NewDriver();
  const std::string tables = fmt::format(
      R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}}],"settings":{}}},"devices":[{{"id":"A"}}]}})",
      SqliteSettings(db_, "SELECT * FROM r"));
  ASSERT_TRUE(client->Start(Context(), app_, Document(tables)).has_value());
  // The one run holds the job while about four ticks pass it by.
  const bool skipped = rowcast::testing::WaitUntil([&] {
    return SampleValue(app_.registry.Scrape(), "rowcast_table_skipped_ticks_total{table=\"t1\"}") >= 3;
  });
  release = true;
  ASSERT_TRUE(skipped);
  app_.WaitForSamples(2, 3s);
  const auto warnings = log_.Matching(Msg("设备表=t1,上一次采集尚未结束,跳过本次采集"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  // One run held the job for about four ticks; the skipped ticks ran nothing.
  EXPECT_EQ(log_.Matching(Msg("设备表=t1,执行sql=SELECT * FROM r")).size() + 0, app_.samples().size() + 0);
  EXPECT_GE(SampleValue(app_.registry.Scrape(), "rowcast_table_skipped_ticks_total{table=\"t1\"}"), 2);
}

TEST_F(ClientTest, RestartsReplaceJobsAndPoolsAndFailedFirstStartsStayFirst) {
  SqliteExec(db_, "CREATE TABLE r(deviceId TEXT, t DOUBLE); INSERT INTO r VALUES ('A', 1), ('B', 2);");
  auto client = NewDriver();
  Status bad = client->Start(Context(), app_, "not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(client->Entries().empty());
  const auto table = [&](const std::string& device, const std::string& extra) {
    return fmt::format(
        R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}}],"settings":{}}},"devices":[{{"id":"{}"}}]}})",
        SqliteSettings(db_, "SELECT * FROM r", extra), device);
  };
  ASSERT_TRUE(client->Start(Context(), app_, Document(table("A", ""))).has_value());
  EXPECT_EQ(log_.Matching(Msg("启动驱动......")).size(), 2u);
  EXPECT_EQ(client->Entries().size(), 1u);
  // The second document names no logical uid column of its own and a longer
  // interval; nothing of the first one survives.
  ASSERT_TRUE(client->Start(Context(), app_, Document(table("B", R"(,"logicalUid":"deviceId")"))).has_value());
  EXPECT_EQ(log_.Matching(Msg("启动驱动......")).size(), 2u);
  // The preview hook of the first start logs from its own task, so the
  // restart's line need not be the very last.
  const auto messages = log_.Messages();
  EXPECT_TRUE(std::ranges::any_of(messages, [](const std::string& m) { return m.starts_with("重启后所有的定时任务:[{ID:"); }))
      << messages.back();
  ASSERT_EQ(client->Entries().size(), 1u);
  auto samples = app_.WaitForSamples(1);
  ASSERT_FALSE(samples.empty());
  // A second run of the restart's job is a tick later: a job of the first
  // document that survived would have run by then too.
  ASSERT_GE(app_.WaitForSamples(2, 20s).size(), 2u);
  for (const auto& s : app_.samples()) EXPECT_EQ(s.point.ID, "B");
  // The scrape sees the restart's job only, once.
  const std::string page = app_.registry.Scrape();
  EXPECT_EQ(page.find("rowcast_table_runs_total{table=\"t1\"}"), page.rfind("rowcast_table_runs_total{table=\"t1\"}"))
      << page;
  const auto restarted = log_.Matching(Msg(fmt::format(
      "开始重启,解析配置: 配置={}", Document(table("B", R"(,"logicalUid":"deviceId")")).replace(
                                             Document("").find(kSecret), kSecret.size(), "******"))));
  EXPECT_EQ(restarted.size(), 1u);
  // A restart with a broken document leaves no jobs.
  ASSERT_FALSE(client->Start(Context(), app_, "{").has_value());
  EXPECT_TRUE(client->Entries().empty());
  EXPECT_EQ(app_.registry.Scrape(), "");
  EXPECT_EQ(previews_.load(), 1);
  ExpectNoSecretInLogs();
}

// An interval whose next run lies beyond the clock's end schedules a job that
// never runs, and the restart after it is answered.
TEST_F(ClientTest, AnIntervalBeyondTheClocksEndNeverRunsAndTheRestartIsAnswered) {
  SqliteExec(db_, "CREATE TABLE r(deviceId TEXT, t DOUBLE); INSERT INTO r VALUES ('A', 1);");
  auto client = NewDriver();
  const auto table = [&](std::string_view interval) {
    return fmt::format(
        R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}}],"settings":{{"driverName":"sqlite3",
        "filepath":"{}","sql":"SELECT * FROM r","interval":{}}}}},"devices":[{{"id":"A"}}]}})",
        db_, interval);
  };
  ASSERT_TRUE(client->Start(Context(), app_, Document(table("9000000000"))).has_value());
  std::this_thread::sleep_for(300ms);  // a window in which the job must NOT run
  EXPECT_TRUE(log_.Matching(Msg("设备表=t1,执行sql=SELECT * FROM r")).empty());
  auto restart = std::async(std::launch::async, [&] { return client->Start(Context(), app_, Document(table("1"))); });
  ASSERT_EQ(restart.wait_for(20s), std::future_status::ready) << "the restart got no answer";
  ASSERT_TRUE(restart.get().has_value());
  EXPECT_FALSE(app_.WaitForSamples(1).empty());
}

TEST_F(ClientTest, AnIntervalBelowOneSecondRunsEverySecondAndIsWarnedAtStart) {
  SqliteExec(db_, "CREATE TABLE r(deviceId TEXT, t DOUBLE); INSERT INTO r VALUES ('A', 1);");
  auto client = NewDriver();
  // A table's 0 is filled in from the defaults; a negative interval stays.
  const std::string negative = fmt::format(
      R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}}],"settings":{{"driverName":"sqlite3",
      "filepath":"{}","sql":"SELECT * FROM r","interval":-3}}}},"devices":[{{"id":"A"}}]}})",
      db_);
  ASSERT_TRUE(client->Start(Context(), app_, Document(negative)).has_value());
  auto warned = log_.WaitFor(Msg("设备表=t1,采集周期=-3秒小于1秒,按每1秒执行"));
  ASSERT_TRUE(warned);
  EXPECT_EQ((*warned)["level"], "WARN");
  EXPECT_EQ(app_.WaitForSamples(2).size(), 2u);
}

TEST_F(ClientTest, NothingOfAnEarlierDocumentSurvivesARestart) {
  auto client = NewDriver();
  const std::string table = R"({"id":"t1","devices":[{"id":"A"}]})";
  // The first document's instance-level MySQL settings serve the table.
  ASSERT_TRUE(client->Start(Context(), app_, Document(table)).has_value());
  EXPECT_EQ(client->Entries().size(), 1u);
  // The second names no database at all: the table has none now.
  ASSERT_TRUE(client->Start(Context(), app_, fmt::format(R"({{"tables":[{}]}})", table)).has_value());
  EXPECT_TRUE(client->Entries().empty());
  EXPECT_EQ(log_.Matching(Msg("sql: unknown driver \"\" (forgotten import?)")).size(), 1u);
  EXPECT_EQ(log_.Matching(Msg("从链接池中获取链接失败:")).size(), 1u);
  ExpectNoSecretInLogs();
}

TEST_F(ClientTest, APreviewServiceThatCannotListenIsAnErrorAndAcquisitionGoesOn) {
  DriverOptions options;
  options.previewServer = [] { return Status(Fail("listen tcp :9000: bind: address already in use")); };
  auto client = NewDatabaseDriver(std::move(options));
  ASSERT_TRUE(client->Start(Context(), app_, Document(R"({"id":"t1","devices":[{"id":"A"}]})")).has_value());
  auto failed = log_.WaitFor(Msg("启动接口服务错误:listen tcp :9000: bind: address already in use"));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["level"], "ERROR");
  EXPECT_TRUE(log_.WaitFor(Msg("启动接口服务完成")));
  EXPECT_EQ(client->Entries().size(), 1u);
}

TEST_F(ClientTest, AConfigurationWithoutTablesStartsNothing) {
  auto client = NewDriver();
  ASSERT_TRUE(client->Start(Context(), app_, Document("")).has_value());
  EXPECT_TRUE(client->Entries().empty());
  const std::string summary = "启动汇总: 表=0,设备=0,定时任务=0,链接池打开=0,链接池失败=0";
  EXPECT_EQ(log_.Matching(Msg(summary)).size(), 1u);
  for (const std::string& m : log_.Messages()) {
    if (m != summary) {
      EXPECT_THAT(m, Not(HasSubstr("链接池")));
    }
  }
}

TEST_F(ClientTest, RunOnceRunsEveryJobOnceAndSaysHowManyCouldNotRead) {
  SqliteExec(db_, "CREATE TABLE r(deviceId TEXT, t DOUBLE); INSERT INTO r VALUES ('A', 1.5);");
  // Two tables share a pool that cannot open (the port is out of range): one failed pool key.
  const std::string unopenable =
      R"({"driverName":"mysql","ip":"127.0.0.1","port":70000,"username":"u","dbName":"d","sql":"SELECT 1"})";
  const std::string tables = fmt::format(
      R"({{"id":"t1","device":{{"tags":[{{"id":"temp","columnName":"t"}}],"settings":{}}},"devices":[{{"id":"A"}}]}},
         {{"id":"t2","device":{{"settings":{}}},"devices":[{{"id":"B"}}]}},
         {{"id":"t3","device":{{"settings":{}}},"devices":[{{"id":"C"}}]}},
         {{"id":"t4","device":{{"settings":{}}},"devices":[{{"id":"D"}}]}})",
      SqliteSettings(db_, "SELECT deviceId, t FROM r"), SqliteSettings(db_, "SELECT * FROM missing"), unopenable,
      unopenable);
  auto client = NewDriver();
  Status ran = client->RunOnce(Context(), app_, Document(tables));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "1个定时任务未能读取数据,共2个");
  ASSERT_EQ(app_.samples().size(), 1u);
  EXPECT_EQ(app_.samples()[0].point.ID, "A");
  EXPECT_EQ(log_.Matching(Msg("启动汇总: 表=4,设备=4,定时任务=2,链接池打开=1,链接池失败=1")).size(), 1u) << log_.Text();
  // Each table without a job is named.
  for (const char* table : {"t3", "t4"})
    EXPECT_EQ(log_.Matching(Msg(fmt::format("设备表={},没有定时任务: 链接池打开失败", table))).size(), 1u) << log_.Text();
  // Nothing stays behind: no job scheduled, no preview service.
  EXPECT_TRUE(client->Entries().empty());
  EXPECT_EQ(previews_.load(), 0);
  ExpectNoSecretInLogs();
}

TEST_F(ClientTest, DevicePoolsOpenAlsoUnderATableWhosePoolExisted) {
  const std::string own = dir_ / "own.db";
  SqliteExec(db_, "CREATE TABLE r(deviceId TEXT, t DOUBLE);");
  SqliteExec(own, "CREATE TABLE m(t DOUBLE); INSERT INTO m VALUES (7);");
  auto client = NewDriver();
  const std::string settings = SqliteSettings(db_, "SELECT * FROM r");
  const std::string tables = fmt::format(
      R"({{"id":"t1","device":{{"settings":{}}},"devices":[{{"id":"X"}}]}},
         {{"id":"t2","device":{{"tags":[{{"id":"temp","columnName":"t"}}],"settings":{}}},
          "devices":[{{"id":"D","device":{{"settings":{}}}}}]}})",
      settings, settings, SqliteSettings(own, "SELECT * FROM m"));
  ASSERT_TRUE(client->Start(Context(), app_, Document(tables)).has_value());
  EXPECT_EQ(log_.Matching(Msg(fmt::format("设备表=t1,数据库链接池初始化成功:driverName=sqlite3,dataSourceName={}", db_)))
                .size(),
            1u);
  EXPECT_TRUE(log_.Matching(Msg(fmt::format("设备表=t2,数据库链接池初始化成功:driverName=sqlite3,dataSourceName={}", db_)))
                  .empty());
  EXPECT_EQ(client->Entries().size(), 3u);
  auto samples = app_.WaitForSamples(1);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples[0].point.ID, "D");
  EXPECT_EQ(samples[0].point.Table, "t2");
}

TEST_F(ClientTest, DebugConnectsForReal) {
  SqliteExec(db_, "CREATE TABLE x(a);");
  auto client = NewDriver();
  Result<Value> ok = client->Debug(Context(), app_, fmt::format(R"({{"driverName":"sqlite3","filepath":"{}"}})", db_));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, Value("sqlite3数据库连接成功"));

  Result<Value> missing = client->Debug(Context(), app_, fmt::format(R"({{"driverName":"sqlite3","filepath":"{}"}})",
                                                                       dir_ / "absent.db"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text().rfind(fmt::format("链接数据库sqlite3 {}失败:", dir_ / "absent.db"), 0), 0u)
      << missing.error().text();

  Result<Value> unknown = client->Debug(Context(), app_, R"({"driverName":"db2"})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "链接数据库 失败:sql: unknown driver \"\" (forgotten import?)");

  Result<Value> malformed = client->Debug(Context(), app_, R"({"port":"x"})");
  ASSERT_FALSE(malformed.has_value());

  // A refusing MySQL port fails, and neither the reply nor the log shows the password.
  Result<Value> refused = client->Debug(
      Context(), app_,
      fmt::format(R"({{"driverName":"mysql","username":"u","password":"{}","ip":"127.0.0.1","port":1,"dbName":"d"}})",
                  kSecret));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text().rfind("链接数据库mysql u:******@tcp(127.0.0.1:1)/d?charset=utf8失败:", 0), 0u)
      << refused.error().text();
  EXPECT_EQ(log_.Matching(Msg(refused.error().text())).size(), 1u);
  ExpectNoSecretInLogs();
}

// Every password below holds "Zk" in each of its parts, so that a part shown
// in clear is found as well. The tables without devices keep their typed
// data-source names, which their back ends parse; every data source refuses.
TEST_F(ClientTest, NoPasswordOfAnyFormReachesTheLog) {
  const std::pair<std::string, std::string> typed[] = {
      {"mysql", "u:Zk1@tcp(127.0.0.1:1)/d"},
      {"mysql", "u:Zk2@tcp(127.0.0.1:1)"},
      {"mysql", "u:Zk3a@Zk3b:Zk3c@tcp(127.0.0.1:1)/d"},
      {"mysql", "u:Zk4a/Zk4b@tcp(127.0.0.1:1)"},
      {"mysql", "u:Zk5a/Zk5b@tcp(127.0.0.1:1)/d?charset=utf8"},
      {"oracle", "oracle://u:Zk6a/Zk6b@127.0.0.1:1/s"},
      {"oracle", "oracle://u:Zk7a%40Zk7b@127.0.0.1:1/s"},
      {"mssql", "sqlserver://u:Zk8@127.0.0.1:1?database=x"},
      {"mssql", "server=127.0.0.1;port=1;user id=u;password=Zk9;database=x"},
      {"odbc", "DRIVER={x};DBQ=f;UID=u;PWD={Zk10a;Zk10b}"},
      {"postgres", "host=127.0.0.1 port=1 user=u password='Zk11a Zk11b' dbname=d"},
      {"postgres", "postgres://u:Zk12a%40Zk12b@127.0.0.1:1/d"},
      {"postgres", "postgresql://127.0.0.1:1/d?user=u&password=Zk13&sslmode=disable"},
  };
  nlohmann::ordered_json tables = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < std::size(typed); ++i) {
    tables.push_back({{"id", fmt::format("typed{}", i)},
                      {"device",
                       {{"settings",
                         {{"driverName", typed[i].first},
                          {"dataSourceName", typed[i].second},
                          {"sql", "SELECT 1"},
                          {"interval", 1}}}}}});
  }
  const auto assembled = [](std::string kind, std::string password) {
    return nlohmann::ordered_json{{"driverName", kind}, {"username", "u"}, {"PassWord", password},
                                  {"ip", "127.0.0.1"}, {"port", 1}, {"dbName", "d"}, {"serverName", "s"},
                                  {"driver", "x"}, {"dbq", "f"}, {"sql", "SELECT 1"}, {"interval", 1}};
  };
  nlohmann::ordered_json table_settings = assembled("postgres", "Zk20a@Zk20b:Zk20c/Zk20d");
  table_settings["value"] = {{"password", 987654321}, {"pAssword", true}, {"PASSWORD", "Zk21"}};
  table_settings["ModelValue"] = {{"nested", {{"Password", "Zk22"}}}};
  tables.push_back(
      {{"id", "assembled"},
       {"device",
        {{"tags", {{{"id", "t"}, {"columnName", "t"}, {"Value", {{"password", "Zk23"}}}}}},
         {"commands",
          {{{"id", "c"}, {"params", {{"password", "Zk24"}}}, {"ops", {{{"Value", {{"password", "Zk25"}}}}}}}}},
         {"settings", table_settings}}},
       {"devices",
        {{{"id", "oracle"}, {"device", {{"settings", assembled("oci8", "Zk26a@Zk26b/Zk26c")}}}},
         {{"id", "mssql"}, {"device", {{"settings", assembled("sqlserver", "Zk27a;database=Zk27b")}}}},
         {{"id", "mysql"}, {"device", {{"settings", assembled("mysql", "Zk28a@Zk28b)/Zk28c")}}}},
         {{"id", "access"}, {"device", {{"settings", assembled("access", "Zk29a};Zk29b")}}}}}}});
  tables.push_back({{"id", "instance"}, {"devices", {{{"id", "a"}}}}});
  const nlohmann::ordered_json document = {
      {"id", "i1"},
      {"device", {{"settings", assembled("mysql", "Zk30a@Zk30b:Zk30c")}}},
      {"tables", tables}};

  // Documents the decoder refuses, each with the password in what it refuses.
  const std::string refused[] = {
      R"({"tables":[{"id":"t","device":{"settings":{"password":987654321}}}]})",
      R"({"tables":[{"id":"t","device":{"settings":{"Password":true}}}]})",
      "{\"tables\":[{\"device\":{\"settings\":{\"password\":\"Zk40\n\"}}}]}",
      R"({"device":{"settings":{"password":7e7777}}})",
  };
  auto client = NewDriver();
  for (const std::string& doc : refused) {
    Status s = client->Start(Context(), app_, doc);
    ASSERT_FALSE(s.has_value()) << doc;
    EXPECT_THAT(s.error().text(), AllOf(Not(HasSubstr("Zk")), Not(HasSubstr("987654321")), Not(HasSubstr("7e7777"))));
  }
  Result<Value> debug = client->Debug(Context(), app_, R"({"driverName":"mysql","password":987654321})");
  ASSERT_FALSE(debug.has_value());
  EXPECT_THAT(debug.error().text(), Not(HasSubstr("987654321")));

  ASSERT_TRUE(client->Start(Context(), app_, document.dump()).has_value());
  ASSERT_TRUE(log_.WaitFor(MsgContains("设备表=typed0,执行sql=SELECT 1,查询失败:")));
  ASSERT_TRUE(log_.WaitFor(MsgContains("设备表=typed12,执行sql=SELECT 1,查询失败:")));
  ASSERT_TRUE(log_.WaitFor(MsgContains("设备表=assembled,设备=mysql,执行sql=SELECT 1,查询失败:")));
  ASSERT_TRUE(client->Start(Context(), app_, document.dump()).has_value());  // a restart logs the document again

  const std::vector<std::string> messages = log_.Messages();
  const auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(messages, [&](const std::string& m) { return m.starts_with(prefix); });
  };
  EXPECT_EQ(count("收到的配置:"), 5);
  EXPECT_EQ(count("开始重启,解析配置: 配置="), 1);
  EXPECT_EQ(count("表设备配置:"), 2);
  const std::string text = log_.Text();
  EXPECT_THAT(text, AllOf(Not(HasSubstr("Zk")), Not(HasSubstr("987654321")), Not(HasSubstr("7e7777"))));
  for (const std::string& m : messages) {
    EXPECT_THAT(m, AllOf(Not(HasSubstr(R"("pAssword":true)")), Not(HasSubstr("pAssword:true")),
                         Not(HasSubstr(R"("Password":true)"))));
  }
}

TEST_F(ClientTest, TheOperationsWithoutWork) {
  auto client = NewDriver();
  EXPECT_EQ(*client->Schema(Context(), app_), "未实现");
  EXPECT_EQ(*client->Run(Context(), app_, {}), Value());
  EXPECT_EQ(*client->WriteTag(Context(), app_, {}), Value());
  EXPECT_EQ(*client->HttpProxy(Context(), app_, "GET", {}, ""), Value());
  Result<Value> batch = client->BatchRun(Context(), app_, {});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().text(), "未实现");
}

TEST_F(ClientTest, StopEndsTheProcessAfterItsDelay) {
  std::atomic<int> status{-1};
  DriverOptions options;
  options.stopDelay = 2s;  // long beside a busy machine's stalls, so "not yet" below is sure
  options.exit = [&](int s) { status = s; };
  auto client = NewDatabaseDriver(std::move(options));
  ASSERT_TRUE(client->Stop(Context(), app_).has_value());
  // Stop answers before its delay: the process has not been ended yet.
  EXPECT_EQ(status.load(), -1);
  ASSERT_TRUE(log_.WaitFor(MsgContains("休眠时间结束")));
  rowcast::testing::WaitUntil([&] { return status.load() != -1; });
  EXPECT_EQ(status.load(), 0);
  const auto messages = log_.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "stop ...");
  // "MM-DD hh:mm:ss" followed by a blank and a line feed.
  const std::string prefix = "进入退出协程开始休眠,时间:";
  ASSERT_EQ(messages[1].rfind(prefix, 0), 0u) << messages[1];
  const std::string stamp = messages[1].substr(prefix.size());
  ASSERT_EQ(stamp.size(), 16u) << stamp;
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(std::string("00-00 00:00:00").at(i) == '0', std::isdigit(static_cast<unsigned char>(stamp[i])) != 0)
        << stamp;
  }
  EXPECT_EQ(stamp.substr(14), " \n");
}

}  // namespace
}  // namespace rowcast::services

namespace rowcast::services {
namespace {

TEST_F(ClientTest, BadIncrementalBlocksAreRefusedPerTableAndTheOthersStart) {
  SqliteExec(db_, R"(CREATE TABLE h(deviceId TEXT, id INT, t DOUBLE);
    INSERT INTO h VALUES ('A', 1, 1.5), ('A', 2, 2.5);)");
  DriverOptions options;
  options.stateDir = dir_.path() / "state";
  auto client = NewDatabaseDriver(std::move(options));
  const auto table = [&](const std::string& id, const std::string& block) {
    return fmt::format(
        R"({{"id":"{}","device":{{"tags":[{{"id":"t","columnName":"t"}}],"settings":{}}},"devices":[{{"id":"A"}}]}})", id,
        SqliteSettings(db_, "SELECT * FROM h", block.empty() ? "" : R"(,"incremental":)" + block));
  };
  const std::string tables = table("ok", R"({"columns":["id"]})") + "," + table("nobatch", R"({"columns":["id"],"batch":0})") +
                             "," + table("nozone", R"({"columns":["id"],"timeZone":"Nowhere/Land"})") + "," +
                             table("nocolumns", R"({"columns":[]})") + "," + table("plain", "");
  ASSERT_TRUE(client->Start(Context(), app_, Document(tables)).has_value());
  EXPECT_EQ(client->Entries().size(), 2u);  // "ok" and "plain"
  EXPECT_EQ(log_.Matching(MsgContains("设备表=nobatch,增量读取配置错误:incremental.batch: must be above 0")).size(), 1u);
  EXPECT_EQ(log_.Matching(MsgContains("设备表=nozone,增量读取配置错误:incremental.timeZone: unknown time zone")).size(), 1u);
  EXPECT_EQ(log_.Matching(MsgContains("设备表=nocolumns,增量读取配置错误:incremental.columns:")).size(), 1u);
  // The history table publishes each row once; the plain one every tick.
  const auto samples = app_.WaitForSamples(6);
  ASSERT_GE(samples.size(), 6u);
  std::size_t from_history = 0;
  for (const auto& s : app_.samples()) from_history += s.table_field == "ok" ? 1 : 0;
  EXPECT_EQ(from_history, 2u);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "state" / "i1.ok.cursor"));
}

}  // namespace
}  // namespace rowcast::services
