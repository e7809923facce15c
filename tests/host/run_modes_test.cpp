// The service binary without the platform, on the demo configuration of
// examples/: the dry run (--once) prints exactly what a normal run's broker
// receives, standalone runs (--instance) publish on their own and take an
// edited file on SIGHUP, and each start ends with its summary line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../sqldriver/sql/sql_test_support.h"
#include "child_process.h"
#include "ports.h"
#include "publish_test_support.h"
#include "platform_sim.h"
#include "temp_dir.h"
#include "test_servers.h"
#include "wait_until.h"

namespace rowcast::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::testing::Delivery;
using host::testing::Subscriber;

const fs::path kSource = ROWCAST_SOURCE_DIR;
constexpr const char* kSummary = "启动汇总: 表=2,设备=3,定时任务=2,链接池打开=1,链接池失败=0";

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The demo plant of examples/demo.sql, then `change` (SQL). The demo's views
// add random noise to every reading; the tests replace them by steady ones,
// so that two runs read the same values.
void MakeDemoDatabase(const fs::path& file, const std::string& change) {
  constexpr const char* kSteady =
      "DROP VIEW pumps; CREATE VIEW pumps AS SELECT deviceId, base_flow AS flow, base_pressure AS pressure FROM pump;"
      "DROP VIEW tanks; CREATE VIEW tanks AS SELECT deviceId, base_level AS level FROM tank;";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql = ReadFile(kSource / "examples/demo.sql") + kSteady + change;
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// examples/instance.json reading `db`.
Json DemoInstance(const fs::path& db) {
  Json instance = Json::parse(ReadFile(kSource / "examples/instance.json"));
  instance["device"]["settings"]["filepath"] = db.string();
  return instance;
}

// "<topic> <payload>" with the sample time, which differs from run to run,
// set to 0.
std::string Steady(std::string line) {
  constexpr std::string_view kTime = "\"time\":";
  for (std::size_t at = line.find(kTime); at != std::string::npos; at = line.find(kTime, at + 1)) {
    const std::size_t digits = at + kTime.size();
    const std::size_t end = line.find_first_not_of("0123456789", digits);
    line.replace(digits, (end == std::string::npos ? line.size() : end) - digits, "0");
  }
  return line;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RunModesTest : public ::testing::Test {
 protected:
  RunModesTest() : project_(host::testing::UniqueName()) {}

  // The dry run on the example settings, as an operator types it.
  std::unique_ptr<ChildProcess> DryRun(const std::string& instance_file) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        BuildDir() + "/rowcast", "--config", (kSource / "examples/etc").string(), "--serviceId", "demo",
        "--project", project_, "--once", "--instance", instance_file});
  }

  // The demo's settings with the test broker, the platform at `platform_port`
  // and the log in a file (a full pipe must never hold the service up).
  void WriteSettings(int platform_port) {
    const BrokerAddress broker = TestServers::FromEnvironment().mqtt();
    std::ofstream(dir_ / "config.yaml")
        << "serviceId: demo\nproject: " << project_ << "\ndriver: {id: sqlfeed, name: 数据库采集}\n"
        << "driverGrpc: {host: 127.0.0.1, port: " << platform_port << ", waitTime: 200ms}\n"
        << "log: {level: 4, format: json, output: file, outputFile: " << (dir_ / "host.log") << "}\n"
        << "mq: {mqtt: {host: " << broker.host << ", port: " << broker.port << ", password: " << broker.password
        << "}}\n";
  }

  std::unique_ptr<ChildProcess> Service(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{BuildDir() + "/rowcast", "--config", dir_.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv);
  }

  std::string Log() const { return ReadFile(dir_ / "host.log"); }

  std::size_t CountInLog(const std::string& text) const {
    const std::string log = Log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  bool WaitForLog(const std::string& text, std::size_t count = 1, std::chrono::milliseconds timeout = 20s) const {
    return WaitUntil([&] { return CountInLog(text) >= count; }, timeout, 100ms);
  }

  void WriteInstance(const Json& instance) const { std::ofstream(dir_ / "instance.json") << instance.dump(); }

  const std::string project_;
  TempDir dir_;
};

TEST_F(RunModesTest, DryRunPrintsExactlyWhatTheBrokerReceivesOnATick) {
  MakeDemoDatabase(dir_ / "demo.db", "");
  WriteInstance(DemoInstance(dir_ / "demo.db"));

  // A normal run: platform-sim starts the service with the demo instance,
  // a subscriber takes what the first tick publishes.
  std::vector<Delivery> received;
  {
    PlatformSim sim({"--start-config", dir_ / "instance.json"});
    WriteSettings(sim.port());
    Subscriber subscriber("data/" + project_ + "/#");
    auto service = Service();
    received = subscriber.WaitFor(3, 30s);
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(), 0) << Log();
  }
  ASSERT_GE(received.size(), 3u) << Log();
  received.resize(3);

  auto dry = DryRun(dir_ / "instance.json");
  ASSERT_EQ(dry->Wait(), 0) << dry->err();
  // Logs go to standard error: standard output holds the messages alone.
  EXPECT_NE(dry->err().find(kSummary), std::string::npos) << dry->err();
  std::vector<std::string> printed;
  for (const std::string& line : Lines(dry->out())) printed.push_back(Steady(line));
  std::vector<std::string> published;
  for (const Delivery& m : received) published.push_back(Steady(m.topic + " " + m.payload));
  // Two jobs publish side by side on a tick; the dry run runs them one after the other.
  std::sort(published.begin(), published.end());
  EXPECT_EQ(printed, published);
  EXPECT_EQ(printed.at(0).rfind("data/" + project_ + "/pumps/pump-1 {\"id\":\"pump-1\"", 0), 0u) << printed.at(0);
}

TEST_F(RunModesTest, DryRunEndsWithStatusOneWhenAJobCannotRead) {
  struct Case {
    const char* name;
    const char* change;       // SQL run on the demo database
    std::string instance;     // empty: the demo's
    int status;
    std::vector<std::string> devices;  // whose messages are printed, in order
  } cases[] = {
      {"every job reads", "", "", 0, {"pumps/pump-1", "pumps/pump-2", "tanks/tank-1"}},
      {"the tanks query fails", "DROP VIEW tanks;", "", 1, {"pumps/pump-1", "pumps/pump-2"}},
      {"no row", "DELETE FROM pump; DELETE FROM tank;", "", 0, {}},
      {"the file is no instance configuration", "", "{\"tables\":", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "demo.db");
    MakeDemoDatabase(dir_ / "demo.db", c.change);
    if (c.instance.empty()) WriteInstance(DemoInstance(dir_ / "demo.db"));
    else std::ofstream(dir_ / "instance.json") << c.instance;
    auto dry = DryRun(dir_ / "instance.json");
    EXPECT_EQ(dry->Wait(), c.status) << dry->err();
    std::vector<std::string> devices;
    for (const std::string& line : Lines(dry->out())) {
      const std::string topic = line.substr(0, line.find(' '));
      devices.push_back(topic.substr(("data/" + project_ + "/").size()));
    }
    EXPECT_EQ(devices, c.devices) << dry->out();
  }
}

// Mistakes that leave a table reading nothing, or a data point without its
// column, fail the dry run with a line that names the table.
TEST_F(RunModesTest, DryRunFailsNamingTheTableThatGetsNoJobOrLacksAColumn) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::vector<std::string> lines;    // on standard error
    std::vector<std::string> devices;  // whose messages are printed, in order
  } cases[] = {
      {"a misspelt sql key",
       [](Json& j) {
         Json& settings = j["tables"][1]["device"]["settings"];
         settings["sqll"] = settings["sql"];
         settings.erase("sql");
       },
       {"设备表=tanks,没有定时任务: sql为空",
        "实例配置未知键,已忽略: tables[1].device.settings.sqll; did you mean tables[1].device.settings.sql?"},
       {"pumps/pump-1", "pumps/pump-2"}},
      // A table's unknown kind gives way to the instance's; the instance's has none to give way to.
      {"an unknown back end",
       [](Json& j) { j["device"]["settings"]["driverName"] = "postgresql"; },
       {"设备表=pumps,没有定时任务: 未知数据库类型driverName=postgresql",
        "设备表=tanks,没有定时任务: 未知数据库类型driverName=postgresql"},
       {}},
      {"a misspelt logicalUid",
       [](Json& j) { j["device"]["settings"]["logicalUid"] = "devceId"; },
       {"设备表=pumps,结果中没有设备id列(logicalUid):devceId", "设备表=tanks,结果中没有设备id列(logicalUid):devceId"},
       {}},
      {"a tag's column missing from the result",
       [](Json& j) { j["tables"][0]["device"]["tags"][1]["columnName"] = "presure"; },
       {"设备表=pumps,数据点=pressure,结果中没有列(columnName):presure"},
       {"pumps/pump-1", "pumps/pump-2", "tanks/tank-1"}},
  };
  MakeDemoDatabase(dir_ / "demo.db", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json instance = DemoInstance(dir_ / "demo.db");
    c.edit(instance);
    WriteInstance(instance);
    auto dry = DryRun(dir_ / "instance.json");
    EXPECT_EQ(dry->Wait(), 1) << dry->err();
    for (const std::string& line : c.lines) EXPECT_NE(dry->err().find(line), std::string::npos) << line << "\n" << dry->err();
    std::vector<std::string> devices;
    for (const std::string& line : Lines(dry->out())) {
      const std::string topic = line.substr(0, line.find(' '));
      devices.push_back(topic.substr(("data/" + project_ + "/").size()));
    }
    EXPECT_EQ(devices, c.devices) << dry->out();
  }
}

TEST_F(RunModesTest, AMissingColumnIsWarnedOncePerJobStartInANormalRun) {
  MakeDemoDatabase(dir_ / "demo.db", "");
  Json instance = DemoInstance(dir_ / "demo.db");
  instance["tables"][0]["device"]["tags"][1]["columnName"] = "presure";
  instance["device"]["settings"]["interval"] = 1;
  WriteInstance(instance);
  WriteSettings(FreeLoopbackPort());
  auto service = Service({"--instance", dir_ / "instance.json"});
  const std::string warning = "设备表=pumps,数据点=pressure,结果中没有列(columnName):presure";
  ASSERT_TRUE(WaitForLog("设备表=pumps,执行sql=", 3)) << Log();
  EXPECT_EQ(CountInLog(warning), 1u) << Log();
  // A restart makes new jobs, which warn again.
  service->Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog(kSummary, 2)) << Log();
  EXPECT_TRUE(WaitForLog(warning, 2)) << Log();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(CountInLog(warning), 2u) << Log();
}

// --check reads the settings and the instance file and says what is wrong,
// without connecting anywhere: the broker is unreachable and the database
// file is never made.
TEST_F(RunModesTest, CheckPrintsEachProblemAndConnectsNowhere) {
  const fs::path never = dir_ / "never-made.db";
  struct Case {
    const char* name;
    std::string settings;
    std::function<void(Json&)> edit;  // nullptr: no --instance
    int status;
    std::vector<std::string> lines;  // standard output, exactly
  } cases[] = {
      {"all well", "serviceId: s\ndriver: {id: d, name: n}\n", [](Json&) {}, 0, {"配置检查通过"}},
      {"settings only", "serviceId: s\ndriver: {id: d, name: n}\n", nullptr, 0, {"配置检查通过"}},
      {"settings mistakes",
       "driver: {id: d}\nmq: {type: rabbitmq, mqtt: {host: 127.0.0.1, port: 1}}\nmetrics: {adress: ':1'}\n", nullptr, 1,
       {"未知配置项,已忽略: metrics.adress; did you mean metrics.address?", "服务id不能为空", "驱动id或name不能为空",
        "初始化消息队列错误,未知mq类型: \"rabbitmq\"; mq.type is mqtt, rabbit or kafka", "配置检查未通过: 4个问题"}},
      {"a buffer policy that is none", "serviceId: s\ndriver: {id: d, name: n}\n"
       "mq: {buffer: {whenFull: drop}, mqtt: {host: 127.0.0.1, port: 1}}\n", nullptr, 1,
       {"初始化消息队列错误,mq.buffer.whenFull 无效: \"drop\" (应为 dropOldest 或 block)", "配置检查未通过: 1个问题"}},
      {"undecodable settings", "driverGrpc: {port: 9224.0}\n", nullptr, 1, {}},
      {"instance mistakes", "serviceId: s\ndriver: {id: d, name: n}\n",
       [](Json& j) {
         j["tables"][1]["device"]["settings"]["sqll"] = "SELECT 1";
         j["tables"][1]["device"]["settings"].erase("sql");
       },
       1,
       {"实例配置未知键,已忽略: tables[1].device.settings.sqll; did you mean tables[1].device.settings.sql?",
        "设备表=tanks,没有定时任务: sql为空", "配置检查未通过: 2个问题"}},
      {"an unknown database kind", "serviceId: s\ndriver: {id: d, name: n}\n",
       [](Json& j) { j["device"]["settings"]["driverName"] = "postgresql"; }, 1,
       {"设备表=pumps,没有定时任务: 未知数据库类型driverName=postgresql",
        "设备表=tanks,没有定时任务: 未知数据库类型driverName=postgresql", "配置检查未通过: 2个问题"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "config.yaml")
        << c.settings
        << (c.settings.find("mq:") == std::string::npos
                ? "mq: {mqtt: {host: 127.0.0.1, port: " + std::to_string(FreeLoopbackPort()) + "}}\n"
                : "");
    std::vector<std::string> args{"--check"};
    if (c.edit) {
      Json instance = DemoInstance(never);
      c.edit(instance);
      WriteInstance(instance);
      args.push_back("--instance");
      args.push_back(dir_ / "instance.json");
    }
    auto check = Service(args);
    EXPECT_EQ(check->Wait(), c.status) << check->out() << check->err();
    if (!c.lines.empty()) {
      EXPECT_EQ(Lines(check->out()), c.lines) << check->out();
    } else {
      EXPECT_NE(check->out().find("配置解析错误: "), std::string::npos) << check->out();
    }
    EXPECT_FALSE(fs::exists(never));
  }
}

// BIGINT UNSIGNED columns of MariaDB keep their sign from the database to the
// message, up to 2^64-1; like every number they are published as the nearest
// double, in its shortest digits.
TEST_F(RunModesTest, DryRunPublishesUnsignedBigintsWithoutWrapping) {
  const DatabaseAddress db = TestServers::FromEnvironment().mysql();
  const sql::Endpoint server{.host = db.host, .port = db.port, .user = db.user, .password = db.password,
                             .database = db.database};
  std::shared_ptr<sql::Pool> pool = sql::testing::OpenFields("mysql", server);
  const std::string table = sql::testing::UniqueName("unsigned");
  sql::testing::Exec(*pool, "CREATE TABLE " + table +
                                " (deviceId VARCHAR(20), v0 BIGINT UNSIGNED, v1 BIGINT UNSIGNED, v2 BIGINT UNSIGNED,"
                                " v3 BIGINT UNSIGNED, v4 BIGINT UNSIGNED)");
  sql::testing::Exec(*pool, "INSERT INTO " + table +
                                " VALUES ('u-1', 0, 4294967295, 9223372036854775807, 9223372036854775808,"
                                " 18446744073709551615)");
  Json instance = {{"id", "unsigned"}, {"driverType", "sqlfeed"},
                   {"device", {{"settings", {{"driverName", "mysql"}, {"ip", db.host}, {"port", db.port},
                                             {"username", db.user}, {"password", db.password},
                                             {"dbName", db.database}, {"logicalUid", "deviceId"},
                                             {"interval", 10}}}}}};
  Json tags = Json::array();
  for (const char* column : {"v0", "v1", "v2", "v3", "v4"}) tags.push_back({{"id", column}, {"columnName", column}});
  instance["tables"] = Json::array({{{"id", "counters"},
                                     {"device", {{"tags", tags}, {"settings", {{"sql", "SELECT * FROM " + table}}}}},
                                     {"devices", Json::array({{{"id", "u-1"}}})}}});
  WriteInstance(instance);
  auto dry = DryRun(dir_ / "instance.json");
  EXPECT_EQ(dry->Wait(), 0) << dry->err();
  sql::testing::Exec(*pool, "DROP TABLE " + table);
  const std::vector<std::string> printed = Lines(dry->out());
  ASSERT_EQ(printed.size(), 1u) << dry->out() << dry->err();
  EXPECT_NE(printed[0].find(R"("fields":{"v0":0,"v1":4294967295,"v2":9223372036854776000,)"
                            R"("v3":9223372036854776000,"v4":18446744073709552000})"),
            std::string::npos)
      << printed[0];
}

TEST_F(RunModesTest, StandalonePublishesWithoutAPlatformAndSighupAppliesTheEditedFile) {
  MakeDemoDatabase(dir_ / "demo.db", "");
  Json instance = DemoInstance(dir_ / "demo.db");
  WriteInstance(instance);
  WriteSettings(FreeLoopbackPort());  // nothing listens there
  Subscriber subscriber("data/" + project_ + "/#");
  auto service = Service({"--instance", dir_ / "instance.json"});

  std::vector<Delivery> first = subscriber.WaitFor(3, 30s);
  ASSERT_GE(first.size(), 3u) << Log();
  std::vector<std::string> topics;
  for (std::size_t i = 0; i < 3; ++i) topics.push_back(first[i].topic);
  std::sort(topics.begin(), topics.end());
  const std::string base = "data/" + project_ + "/";
  EXPECT_EQ(topics, (std::vector<std::string>{base + "pumps/pump-1", base + "pumps/pump-2", base + "tanks/tank-1"}));

  // The edit renames the tank's data point and reads every second.
  instance["tables"][1]["device"]["tags"][0]["id"] = "tankLevel";
  instance["device"]["settings"]["interval"] = 1;
  WriteInstance(instance);
  service->Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog(kSummary, 2)) << Log();
  const bool renamed = WaitUntil(
      [&] {
        return std::ranges::any_of(subscriber.Received(), [](const Delivery& m) {
          return m.payload.find("\"fields\":{\"tankLevel\":4.2}") != std::string::npos;
        });
      },
      20s, 100ms);
  EXPECT_TRUE(renamed) << Log();

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  // Two starts, each summed up once; the platform was never dialled.
  EXPECT_EQ(CountInLog(kSummary), 2u) << Log();
  EXPECT_EQ(CountInLog("连接driver"), 0u) << Log();
}

TEST_F(RunModesTest, StandaloneLogsABadFileStartsNothingAndTakesTheMendedOneOnSighup) {
  MakeDemoDatabase(dir_ / "demo.db", "");
  std::ofstream(dir_ / "instance.json") << "{\"tables\":";
  WriteSettings(FreeLoopbackPort());
  Subscriber subscriber("data/" + project_ + "/#");
  auto service = Service({"--instance", dir_ / "instance.json"});
  ASSERT_TRUE(WaitForLog("实例配置错误,")) << Log();

  Json instance = DemoInstance(dir_ / "demo.db");
  instance["device"]["settings"]["interval"] = 1;
  WriteInstance(instance);
  service->Signal(SIGHUP);
  EXPECT_GE(subscriber.WaitFor(3, 10s).size(), 3u) << Log();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_EQ(CountInLog(kSummary), 1u) << Log();
}

}  // namespace
}  // namespace rowcast::testing
