/*
 * Checks how settings are loaded, decoded, checked and printed, and how the command line is
 * parsed. The fixture's tests follow one path: write a small file into a private directory,
 * perhaps set environment variables, call Load, then read the returned Config, the driver's
 * options in driver_, or the error text. Each Load starts from nothing, so one test can rewrite
 * the file or a variable and load again to see what changed. Environment variables belong to the
 * whole process and outrank the file, so a test that goes back to the file must first clear or
 * empty the ones it set. The README and option tests need no fixture.
 */
#include "sdk/host/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sdk/host/profiling.h"
#include "sdk/mq/mq.h"
#include "sqldriver/preview/preview.h"

namespace rowcast::host {
namespace {

namespace fs = std::filesystem;

// A throwaway settings directory; the variables it sets are removed again.
class SettingsTest : public ::testing::Test {
 protected:
  // The process id and test name keep the directories of test processes running side by side
  // apart.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rowcast-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since a stray config file
    // there would be picked up by the search.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A name may be listed more than once when a test sets it repeatedly; unsetting an absent
    // variable does no harm.
    for (const auto& name : env_) ::unsetenv(name.c_str());
    fs::remove_all(dir_);
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and a
  // Load right after it sees the full text. Opening truncates: a second Write to the same name
  // replaces the first.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // Overwrites any earlier value and records the name, so that TearDown clears it even when an
  // assertion leaves the test early.
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  // Loads the host's keys and the database driver's own.
  Result<Config> Load(Options options = {}) {
    // Whatever directory the caller's options name is replaced, so a test can pass other options
    // without ever reaching a real settings directory.
    options.config = dir_.string();
    // Starts the driver's options from their defaults each time; otherwise a value read by an
    // earlier Load in the same test would still be there when the next file leaves the key out.
    preview::PreviewOptions fresh;
    driver_ = std::move(fresh);
    // The callback hands the loader the driver's keys bound to driver_, which is a member because
    // tests read the loaded values from it after this returns.
    return LoadSettings(options, [this](const settings::KeyVisit& key) { preview::DescribeKeys(driver_, key); });
  }

  preview::PreviewOptions driver_;
  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(SettingsTest, DefaultsFillWhatTheFileLeavesOut) {
  Write("config.yaml", "serviceId: s1\ndriver: {id: d1, name: n1}\n");
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ServiceID, "s1");
  EXPECT_EQ(c->Project, "default");
  EXPECT_EQ(c->DriverGrpc.Host, "driver");
  EXPECT_EQ(c->DriverGrpc.Port, 9224);
  EXPECT_EQ(c->DriverGrpc.Health.RequestTime, std::chrono::seconds(10));
  EXPECT_EQ(c->DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c->DriverGrpc.WaitTime, std::chrono::seconds(5));
  EXPECT_EQ(c->DriverGrpc.Timeout, std::chrono::seconds(600));
  // The limit is counted in units of 1048576 bytes, so the default of 100 gives 104857600.
  EXPECT_EQ(c->DriverGrpc.LimitBytes(), 100 * 1048576);
  EXPECT_EQ(c->Log.Level, logger::InfoLevel);
  EXPECT_EQ(c->Log.Format, "json");
  EXPECT_EQ(c->Log.Output, "stdout");
  EXPECT_EQ(c->MQ.Type, "mqtt");
  EXPECT_EQ(c->MQ.Timeout, std::chrono::seconds(60));
  EXPECT_EQ(c->MQ.MQTT.Host, "mqtt");
  EXPECT_EQ(c->MQ.MQTT.Port, 1883);
  EXPECT_EQ(c->MQ.MQTT.Username, "admin");
  EXPECT_EQ(c->MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c->MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c->MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c->MQ.Rabbit.Host, "rabbit");
  EXPECT_EQ(c->MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c->MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  // An unset partition is kept apart from partition 0, which would be a real choice.
  EXPECT_FALSE(c->MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c->Pprof.Enable);
}

TEST_F(SettingsTest, FirstFileInSearchOrderWinsAndIsParsedAsYaml) {
  Write("config.yaml", "project: from-yaml\n");
  // The content is YAML and not JSON, so this loads only if the extension decides the search order
  // and not the syntax. It also shows that config.json comes before config.yaml.
  Write("config.json", "project: from-json-file-written-in-yaml\n");
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Project, "from-json-file-written-in-yaml");

  fs::remove(dir_ / "config.json");
  fs::remove(dir_ / "config.yaml");
  // With both other files gone, the name without an extension is found. Its JSON text still
  // parses, because the YAML reader takes such flow mappings too.
  Write("config", "{\"project\": \"bare\"}");
  EXPECT_EQ(Load()->Project, "bare");
}

TEST_F(SettingsTest, MissingFileFailsWithTheReadPrefix) {
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("读取配置错误,")) << c.error().text();
  // The message has to tell the user both which name was looked for and in which directory.
  EXPECT_NE(c.error().text().find("config"), std::string::npos);
  EXPECT_NE(c.error().text().find(dir_.string()), std::string::npos);
}

TEST_F(SettingsTest, MalformedFileFailsWithTheReadPrefix) {
  // Besides bad syntax: keys that are a list or a map, which name no setting.
  for (const char* text : {"project: [unclosed\n", "? [a, b]\n: 1\n", "driverGrpc:\n  ? {health: 1}\n  : 2\n"}) {
    // The only file present is config.yml, so getting a parse error and not a missing file error
    // also shows that this extension is searched.
    Write("config.yml", text);
    auto c = Load();
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().text().starts_with("读取配置错误,While parsing config: ")) << c.error().text();
  }
}

TEST_F(SettingsTest, ValuesOfTheWrongFormFailWithTheDecodePrefix) {
  // One case for each kind of mismatch: a level given by name where a number is wanted, a port
  // that is no number, a duration that cannot be read, a word that is no boolean, a list where
  // text is wanted, and a negative count.
  for (const char* text : {"log: {level: debug}", "driverGrpc: {port: abc}", "driverGrpc: {waitTime: soon}",
                           "pprof: {enable: maybe}", "driverGrpc: {host: [a, b]}", "log: {rotationCount: -1}"}) {
    Write("config.yaml", text);
    auto c = Load();
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().text().starts_with("配置解析错误: ")) << c.error().text();
  }
}

TEST_F(SettingsTest, PrecedenceIsOptionThenEnvironmentThenFileThenDefault) {
  Write("config.yaml", "project: p2\ndriverGrpc: {port: 9000}\n");
  EXPECT_EQ(Load()->Project, "p2");
  // Command line values travel in Options, so they are passed to Load and not written to the file.
  Options with_option;
  with_option.project = "p3";
  EXPECT_EQ(Load(with_option)->Project, "p3");

  Env("PROJECT", "from-env");
  EXPECT_EQ(Load()->Project, "from-env");
  // The variable is still set here, so p3 shows the option beating the environment as well as the
  // file.
  EXPECT_EQ(Load(with_option)->Project, "p3");

  // A variable's name is the key's path in upper case with the dots kept, so driverGrpc.port
  // becomes DRIVERGRPC.PORT.
  Env("DRIVERGRPC.PORT", "9300");
  EXPECT_EQ(Load()->DriverGrpc.Port, 9300);
  Env("DRIVERGRPC.PORT", "");  // empty counts as unset
  // Falls back to the file's 9000 and not to the default 9224: an empty variable drops out of the
  // order and the next source decides.
  EXPECT_EQ(Load()->DriverGrpc.Port, 9000);
}

TEST_F(SettingsTest, EnvironmentOnlyOverridesKeysThatExist) {
  Write("config.yaml", "serviceId: s1\n");
  Env("DRIVER.ID", "from-env");
  // The file has no mq section, yet this one takes effect because mq.mqtt.host has a default.
  Env("MQ.MQTT.HOST", "broker.local");
  auto c = Load();
  EXPECT_EQ(c->Driver.ID, "");  // no driver.id anywhere: the variable is not consulted
  EXPECT_EQ(c->MQ.MQTT.Host, "broker.local");

  Write("config.yaml", "serviceId: s1\ndriver: {id: d1}\n");
  EXPECT_EQ(Load()->Driver.ID, "from-env");
}

// A key with a default counts as defined, so the environment sets it even
// when the file leaves it out; a key without one needs the file to hold it.
TEST_F(SettingsTest, EnvironmentSetsEveryKeyWithADefault) {
  // Each row sets one variable and names the field it should reach. The two MQ keys without a
  // default appear twice: with no file entry the field stays empty, and with the entry "file" the
  // variable replaces it.
  struct Case {
    const char* variable;
    const char* value;
    const char* file;  // beside the identity
    // Turns the field under test into text, so that booleans and strings can share one table.
    std::function<std::string(const Config&)> field;
    std::string want;
  } cases[] = {
      {"PPROF.ENABLE", "true", "", [](const Config& c) { return std::string(c.Pprof.Enable ? "on" : "off"); }, "on"},
      {"PPROF.HOST", "127.0.0.1", "", [](const Config& c) { return c.Pprof.Host; }, "127.0.0.1"},
      {"PPROF.PORT", "6061", "", [](const Config& c) { return c.Pprof.Port; }, "6061"},
      {"METRICS.ADDRESS", ":9464", "", [](const Config& c) { return c.Metrics.Address; }, ":9464"},
      {"MQ.RABBIT.EXCHANGE", "ex", "", [](const Config& c) { return c.MQ.Rabbit.Exchange; }, ""},
      {"MQ.RABBIT.EXCHANGE", "ex", "mq: {rabbit: {exchange: file}}",
       [](const Config& c) { return c.MQ.Rabbit.Exchange; }, "ex"},
      {"MQ.KAFKA.GROUPID", "g1", "", [](const Config& c) { return c.MQ.Kafka.GroupID; }, ""},
      {"MQ.KAFKA.GROUPID", "g1", "mq: {kafka: {groupID: file}}", [](const Config& c) { return c.MQ.Kafka.GroupID; },
       "g1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " with file " + c.file);
    // Each round replaces the whole file, so an entry from the row before cannot make a key count
    // as defined.
    Write("config.yaml", std::string("serviceId: s1\n") + c.file + "\n");
    // Unset again at the end of the round. If an assertion returns before that, TearDown clears it
    // by the recorded name.
    Env(c.variable, c.value);
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(c.field(*loaded), c.want);
    ::unsetenv(c.variable);
  }
}

// Integers are decimal unless they carry a 0x, 0o or 0b prefix (a leading 0
// is no octal mark); a fraction, an exponent or a digit separator makes the
// value of the wrong form, in the file and in the environment alike.
TEST_F(SettingsTest, IntegersFollowOneRuleInTheFileAndTheEnvironment) {
  // The rows pin the edges of the rule: "010" is 10 and not 8, while "0x10" is 16, "0o10" is 8 and
  // "0b101" is 5. A prefix without digits and a leading space are refused. 9223372036854775807 is
  // the largest value that fits, and one more is an error and not a wrapped number.
  struct Case {
    const char* text;
    std::optional<std::int64_t> port;  // nullopt: refused
  } cases[] = {
      {"9300", 9300},   {"010", 10},       {"+17", 17},        {"0x10", 16},       {"0o10", 8},
      {"0b101", 5},     {"-1", -1},        {"9224.0", {}},     {"1_000", {}},      {"1e3", {}},
      {"0x", {}},       {"12ab", {}},      {" 12", {}},        {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
  };
  for (const Case& c : cases) {
    // The file round comes first, so it must clear the variable that the environment round of the
    // row before left set; otherwise that variable would win over the file.
    for (const bool from_environment : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (from_environment ? " from the environment" : " from the file"));
      if (from_environment) {
        // The file holds a valid port of 1, so a refused variable has to fail the load; quietly
        // falling back to the file would show up as a success.
        Write("config.yaml", "driverGrpc: {port: 1}\n");
        Env("DRIVERGRPC.PORT", c.text);
      } else {
        // The single quotes make the value a YAML string, so its exact text reaches the integer
        // rule. Unquoted, the leading space of " 12" would be lost and the row would test nothing.
        Write("config.yaml", std::string("driverGrpc: {port: '") + c.text + "'}\n");
        ::unsetenv("DRIVERGRPC.PORT");
      }
      auto loaded = Load();
      if (c.port) {
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded->DriverGrpc.Port, *c.port);
      } else {
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().text().starts_with("配置解析错误: ")) << loaded.error().text();
        // The error must name the key in the tables' spelling, whichever source the value came
        // from.
        EXPECT_NE(loaded.error().text().find("driverGrpc.port"), std::string::npos) << loaded.error().text();
      }
    }
  }
  // Written bare in the file, YAML reads the same scalars.
  for (const char* bare : {"9224.0", "1_000"}) {
    // Without quotes a YAML reader could take these for a float and an integer with separators;
    // the same refusal is wanted, so the scalar's text must decide.
    Write("config.yaml", std::string("driverGrpc: {port: ") + bare + "}\n");
    ::unsetenv("DRIVERGRPC.PORT");
    EXPECT_FALSE(Load()) << bare;
  }
  // Some YAML readers take a bare 010 as octal 8; here it must stay 10, as in the quoted case.
  Write("config.yaml", "driverGrpc: {port: 010}\n");
  EXPECT_EQ(Load()->DriverGrpc.Port, 10);
}

// Misspelled keys must not stop the load. They are collected as finished warning texts in
// UnknownKeys for the caller to print.
TEST_F(SettingsTest, UnknownKeysAreNamedWithTheNearestKnownOneAndIgnored) {
  Write("config.yaml",
        "serviceId: s1\nmetrics: {adress: ':9464'}\nMQ: {MQTT: {hots: h}}\npreview: {apikey: k}\n"
        "pprof: {}\nsomething: {quite: different}\ndriverGrpc: {port: 9300}\n");
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  // The comparison is exact in order and number, so it also shows what is not reported: the empty
  // pprof section and preview.apikey, which differs from a known key only in case. A warning
  // quotes the key as the file wrote it and the suggestion as the tables do; something.quite is
  // near no known key and gets none.
  EXPECT_EQ(c->UnknownKeys, (std::vector<std::string>{
                                "未知配置项,已忽略: metrics.adress; did you mean metrics.address?",
                                "未知配置项,已忽略: MQ.MQTT.hots; did you mean mq.mqtt.host?",
                                "未知配置项,已忽略: something.quite",
                            }));
  EXPECT_EQ(c->Metrics.Address, "");  // nothing else changes
  EXPECT_EQ(c->MQ.MQTT.Host, "mqtt");
  EXPECT_EQ(c->DriverGrpc.Port, 9300);
  EXPECT_EQ(driver_.apiKey, "k");  // keys ignore letter case: a known key

  Write("config.yaml", "serviceId: s1\n");
  // The list belongs to one load; the warnings of the earlier file are not carried over.
  EXPECT_TRUE(Load()->UnknownKeys.empty());
}

TEST_F(SettingsTest, KeysIgnoreLetterCaseAndValuesMayBeText) {
  // Mixes forms on purpose: quoted text for a number and a boolean, a bare number for the text
  // field Pprof.Port, and one comma-separated string for the broker list.
  Write("config.yaml",
        "SERVICEID: s1\nDriverGRPC:\n  Port: \"9301\"\n  WAITTIME: 5\n  limit: 4\n"
        "Pprof: {Enable: \"true\", port: 6060}\nmq: {kafka: {brokers: \"a:1,b:2\", partition: 3}}\n");
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ServiceID, "s1");
  EXPECT_EQ(c->DriverGrpc.Port, 9301);
  EXPECT_EQ(c->DriverGrpc.WaitTime, std::chrono::nanoseconds(5));  // a bare number is nanoseconds
  // 4 units of 1048576 bytes.
  EXPECT_EQ(c->DriverGrpc.LimitBytes(), 4194304);
  EXPECT_TRUE(c->Pprof.Enable);
  EXPECT_EQ(c->Pprof.Port, "6060");
  EXPECT_EQ(c->MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c->MQ.Kafka.Partition, 3);
}

TEST_F(SettingsTest, FormattedSettingsMaskBothBrokerPasswords) {
  // Both passwords share the start "s3cret", so the single search below covers both.
  Write("config.yaml", "mq: {mqtt: {password: s3cret-mqtt}, rabbit: {password: s3cret-amqp}}\n");
  auto c = Load();
  ASSERT_TRUE(c);
  std::string text = FormatSettings(*c);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  // The space after the six stars shows that the mask ends there: its length does not follow the
  // password, which has 11 characters.
  EXPECT_NE(text.find("MQTT:{Host:mqtt Port:1883 Username:admin Password:****** "), std::string::npos) << text;
  // 600 seconds are printed in the largest units that fit, as minutes and seconds.
  EXPECT_NE(text.find("Timeout:10m0s"), std::string::npos) << text;
}

TEST_F(SettingsTest, PreviewKeyComesFromTheEnvironmentAndIsMasked) {
  Write("config.yaml", "preview: {address: '127.0.0.1:9100'}\n");
  // The file has a preview section but no key in it, so the value can come only from the variable.
  Env("PREVIEW.APIKEY", "k3y-from-env");
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(driver_.address, "127.0.0.1:9100");
  // Loading keeps the real key for the driver to use; the stars appear only in the formatted text.
  EXPECT_EQ(driver_.apiKey, "k3y-from-env");
  const std::string text = FormatSettings(*c);
  EXPECT_EQ(text.find("k3y-from-env"), std::string::npos) << text;
  EXPECT_NE(text.find("Preview:{Address:127.0.0.1:9100 ApiKey:****** Timeout:30s}"), std::string::npos) << text;
}

TEST_F(SettingsTest, FormattedSettingsShowTheWholeRecordInFieldOrder) {
  Write("config.yaml", "serviceId: s1\ndriver: {id: d1, name: n1}\n");
  auto c = Load();
  ASSERT_TRUE(c);
  // Compares the whole text, so a new, renamed or moved field must be changed here too. Empty
  // passwords and keys print as nothing and not as stars, unset optional values print as <nil>,
  // and the level prints as its number, 4 for info. "Address::9000" is the label's colon followed
  // by the address ":9000".
  EXPECT_EQ(FormatSettings(*c),
            "{ServiceID:s1 GroupID: Project:default Driver:{ID:d1 Name:n1} "
            "DriverGrpc:{Host:driver Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100} "
            "Log:{Level:4 Format:json Output:stdout OutputFile: MaxAge:0 RotationTime:0 RotationSize:0 "
            "RotationCount:0 Syslog:{ServiceName: ProjectId:}} "
            "MQ:{Type:mqtt Timeout:1m0s Buffer:{Dir: MaxBytes:1073741824 WhenFull:dropOldest} "
            "MQTT:{Host:mqtt Port:1883 Username:admin Password: KeepAlive:60 "
            "ConnectTimeout:20 ProtocolVersion:4 BufferSize:100000 QoS:0} "
            "Rabbit:{Host:rabbit Port:5672 Username:admin Password: VHost: Exchange: Queue: BufferSize:100000 "
            "Confirm:false} "
            "Kafka:{Brokers:[kafka:9092] Version: GroupID: ClientID: MaxOpenRequests:0 Balancer: "
            "Partition:<nil> AutoCommit:<nil> BufferSize:100000}} Pprof:{Enable:false Host: Port:} Metrics:{Address:} "
            "Database:{MssqlOdbcDriver:FreeTDS OracleOdbcDriver:Oracle 21 ODBC driver} "
            "Preview:{Address::9000 ApiKey: Timeout:30s} State:{Dir:state}}");
}

TEST_F(SettingsTest, EmptyOrNullValuesInTheFileLeaveTheDefault) {
  const std::string identity = "serviceId: s1\ndriver: {id: d1, name: n1}\n";
  Write("config.yaml", identity);
  // The text of a plain load serves as the reference, so the loop notices a change in any printed
  // field and not just in the keys a row names.
  const std::string defaults = FormatSettings(*Load());
  // The rows cover the ways YAML can write nothing: a key with no value, ~, null and an empty
  // string, across numbers, durations, booleans, lists and text. Decoding these as zero or as an
  // error would break settings files that keep a key but leave it blank.
  for (const char* text :
       {"driverGrpc:\n  waitTime:\n", "driverGrpc: {timeout: ~}", "driverGrpc: {timeout: ''}",
        "driverGrpc: {health: {requestTime: null, retry: }}", "driverGrpc: {port: '', limit: ~, host: }",
        "log: {level: ~, format: '', output: }", "mq: {type: , timeout: ~}",
        "mq: {mqtt: {host: '', port: ~, username: , keepAlive: '', connectTimeout: ~, protocolVersion: , "
        "bufferSize: '', qos: ~}}",
        "mq: {rabbit: {host: ~, port: ''}, kafka: {brokers: ~}}", "project: ''", "pprof: {enable: ~}"}) {
    Write("config.yaml", identity + text + "\n");
    auto c = Load();
    ASSERT_TRUE(c) << text << ": " << c.error().text();
    EXPECT_EQ(FormatSettings(*c), defaults) << text;
  }
  // The key still counts as defined, so the environment may set it.
  Write("config.yaml", "serviceId: s1\ndriver: {id: , name: n1}\n");
  Env("DRIVER.ID", "from-env");
  EXPECT_EQ(Load()->Driver.ID, "from-env");
}

// Ties the documentation to the key tables: adding a key or changing a default makes this fail
// until the README's table is replaced by the one the failure prints.
TEST(SettingsReadmeTest, TheReadmeShowsEveryKeyOfTheTables) {
  std::ifstream in(std::string(ROWCAST_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  // If the README cannot be read, the text stays empty and the search below fails.
  text << in.rdbuf();
  preview::PreviewOptions driver;
  const std::string table =
      SettingsMarkdown([&](const settings::KeyVisit& key) { preview::DescribeKeys(driver, key); });
  // The generated table must appear as one unbroken piece, so spacing and row order count too.
  EXPECT_NE(text.str().find(table), std::string::npos)
      << "README.md's settings table is out of date; it should read:\n" << table;
}

// An IPv6 host contains colons itself, so without brackets "::1" and "6060" would join to
// "::1:6060", where the port cannot be told apart. An empty host stays empty, which leaves
// ":6060".
TEST(ListenAddressTest, BracketsIPv6Literals) {
  EXPECT_EQ(ListenAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(ListenAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(ListenAddress("", "6060"), ":6060");
}

TEST(OptionsTest, AcceptsBothLongForms) {
  const char* argv[] = {"rowcast", "--project", "p1", "--serviceId=s1", "--config", "/etc/x"};
  // The count is 6 because "--project p1" and "--config /etc/x" take two entries each, while
  // "--serviceId=s1" takes one.
  auto o = ParseOptions(6, argv);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->project, "p1");
  EXPECT_EQ(o->serviceId, "s1");
  // An option that was not given stays unset, so that a lower source can decide; an empty string
  // would mean that it was given.
  EXPECT_FALSE(o->groupId.has_value());
  EXPECT_EQ(o->config, "/etc/x");
}

TEST(OptionsTest, EmptyValuesRepeatsAndPlainArgumentsAreAccepted) {
  // An empty value counts as given, in both forms. When an option is repeated the last one wins,
  // plain words are skipped, and only the first "=" separates name from value, so "--groupId=a=b"
  // gives "a=b".
  struct {
    std::vector<const char*> args;
    std::optional<std::string> project, group;
  } cases[] = {
      {{"--groupId="}, std::nullopt, ""},
      {{"--groupId", ""}, std::nullopt, ""},
      {{"--project", "a", "--project=b"}, "b", std::nullopt},
      {{"extra", "--project=p", "more"}, "p", std::nullopt},
      {{"--groupId=a=b"}, std::nullopt, "a=b"},
  };
  for (const auto& c : cases) {
    // Unlike the argv of main, this list has no null pointer after its last entry, so the parser
    // has to stop by the count it is given.
    std::vector<const char*> argv = {"rowcast"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto o = ParseOptions(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(o) << c.args.front();
    EXPECT_EQ(o->project, c.project) << c.args.front();
    EXPECT_EQ(o->groupId, c.group) << c.args.front();
  }
}

TEST(OptionsTest, HelpAndUnknownOptionsEndWithStatusTwo) {
  // A request for help ends the same way as a mistake, and there are no short forms: -p is
  // unknown.
  for (const char* bad : {"--help", "--nope", "-p"}) {
    const char* argv[] = {"rowcast", bad, "x"};
    testing::internal::CaptureStderr();
    auto o = ParseOptions(3, argv);
    // The capture is ended before the first assertion, because ASSERT_FALSE may return from the
    // test and would leave standard error redirected for the tests after it.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error(), 2);
    // The usage text, recognised by one of its options, is printed for unknown options as well as
    // for --help.
    EXPECT_NE(err.find("--serviceId"), std::string::npos) << err;
  }
}

// Bad values of the buffer's keys, through the whole path a value takes:
// loaded from the file or the environment, then checked as the queue is
// made. Each fails naming its key; nothing is silently taken for something
// else.
TEST_F(SettingsTest, BadBufferValuesFailNamingTheirKey) {
  // The policy words are matched exactly, although keys ignore case: "BLOCK" and " block" are
  // refused. They are checked even when no dir is set, while a maxBytes of 0 is refused only
  // together with one. The size runs up to 18446744073709551615, the largest 64-bit unsigned
  // value; one more is out of range.
  struct Case {
    const char* env_name;  // nullptr: `yaml` is written in the file
    const char* yaml;      // the mq.buffer section, or the value of `env_name`
    const char* error;     // of loading, or else of mq::CheckBuffer; "" when accepted
  } cases[] = {
      {nullptr, "{whenFull: drop}", "mq.buffer.whenFull 无效: \"drop\" (应为 dropOldest 或 block)"},
      {nullptr, "{whenFull: BLOCK}", "mq.buffer.whenFull 无效: \"BLOCK\" (应为 dropOldest 或 block)"},
      {nullptr, "{whenFull: ' block'}", "mq.buffer.whenFull 无效: \" block\" (应为 dropOldest 或 block)"},
      // Empty, as everywhere, leaves the default.
      {"MQ.BUFFER.WHENFULL", "", ""},
      {"MQ.BUFFER.WHENFULL", "Drop", "mq.buffer.whenFull 无效: \"Drop\" (应为 dropOldest 或 block)"},
      {nullptr, "{maxBytes: -1}",
       "配置解析错误: cannot parse 'mq.buffer.maxBytes' as uint: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {nullptr, "{maxBytes: lots}",
       "配置解析错误: cannot parse 'mq.buffer.maxBytes' as uint: strconv.ParseUint: parsing \"lots\": invalid syntax"},
      {nullptr, "{maxBytes: 1.5}",
       "配置解析错误: cannot parse 'mq.buffer.maxBytes' as uint: strconv.ParseUint: parsing \"1.5\": invalid syntax"},
      {"MQ.BUFFER.MAXBYTES", "18446744073709551616",
       "配置解析错误: cannot parse 'mq.buffer.maxBytes' as uint: strconv.ParseUint: parsing "
       "\"18446744073709551616\": value out of range"},
      {nullptr, "{maxBytes: [1]}",
       "配置解析错误: 'mq.buffer.maxBytes' expected type 'uint', got unconvertible type '[]interface {}'"},
      // A store that can hold nothing would drop or hold up every publish.
      {nullptr, "{dir: /var/lib/rowcast/outbox, maxBytes: 0}", "mq.buffer.maxBytes 无效: 0 (应大于 0)"},
      // Without a store the bound is not used.
      {nullptr, "{maxBytes: 0}", ""},
      {nullptr, "{dir: /var/lib/rowcast/outbox, maxBytes: 1, whenFull: block}", ""},
      {"MQ.BUFFER.MAXBYTES", "18446744073709551615", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env_name ? c.env_name : "file") + ": " + c.yaml);
    if (c.env_name != nullptr) {
      Write("config.yaml", "mq: {type: mqtt}\n");
      Env(c.env_name, c.yaml);
    } else {
      Write("config.yaml", std::string("mq: {buffer: ") + c.yaml + "}\n");
      // Variables of earlier rows would override the file, so they are cleared here. The other
      // branch does not do this, so rows in a row that use the environment must share one
      // variable, as the two for MQ.BUFFER.WHENFULL do.
      for (const std::string& name : env_) ::unsetenv(name.c_str());
    }
    const Result<Config> loaded = Load();
    // The buffer is checked only when loading worked; a loading error is turned into a Status, so
    // both stages end in one text to compare.
    const Status checked = loaded ? mq::CheckBuffer(loaded->MQ.Buffer) : Status(Fail(loaded.error()));
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
  }
}

}  // namespace
}  // namespace rowcast::host
