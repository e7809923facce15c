// Alarms, recoveries and driver log lines against the shared mosquitto
// broker: exact topics and message bytes, failures, and the time texts in a
// fixed local time zone.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "publish_test_support.h"
#include "sdk/host/settings.h"

namespace rowcast::host {
namespace {

using namespace testing;
using namespace std::chrono;
using nlohmann::json;

std::string ErrorText(const Status& s) { return s ? "" : s.error().text(); }

// 2024-03-01 00:30:00 UTC plus `seconds`.
Time At(int seconds) { return Time(sys_days{year{2024} / 3 / 1} + 30min + std::chrono::seconds(seconds)); }

// The members left unset show in the message as an empty name and as null for tagValue, fixed, mod
// and range.
entity::WarnTag Reading(std::string id, Value v) {
  entity::WarnTag t;
  t.ID = std::move(id);
  t.Value = std::move(v);
  return t;
}

// AlarmPayload spells out these same values, so a change here needs the same change there. Handled
// state and table name are left at their defaults.
entity::Warn Alarm(std::string table, std::string device) {
  entity::Warn w;
  w.ID = "w1";
  w.TableId = std::move(table);
  w.TableDataId = std::move(device);
  w.Level = "high";
  w.Ruleid = "r1";
  w.Fields = std::vector{Reading("temp", 30.5)};
  w.WarningType = std::vector<std::string>{"limit"};
  w.Processed = "unprocessed";
  w.Time = At(0);
  w.Alert = true;
  w.Status = "active";
  w.Desc = "too hot";
  return w;
}

// Written as raw text and not built as JSON, so that the order of the members and the explicit
// nulls are checked too. The arguments are inserted unescaped.
std::string AlarmPayload(const std::string& table, const std::string& device, const std::string& time) {
  return R"({"id":"w1","table":{"id":")" + table + R"("},"tableData":{"table":"","id":")" + device +
         R"(","data":null},"level":"high","ruleid":"r1","fields":[{"id":"temp","name":"","tagValue":null,)"
         R"("fixed":null,"mod":null,"range":null,"value":30.5}],"type":["limit"],"processed":"unprocessed",)"
         R"("time":")" + time + R"(","alert":true,"status":"active","handle":false,"desc":"too hot"})";
}

// Checks that `text` is the local time of a moment within a few seconds of
// now, written by `format` (strftime) plus `suffix`.
::testing::AssertionResult IsLocalNow(const std::string& text, const char* format, const std::string& suffix) {
  const std::time_t now = system_clock::to_time_t(system_clock::now());
  // Formats each second from five before now to one after and compares the texts, which allows for
  // the delay between publishing and checking without parsing a time back.
  for (std::time_t t = now - 5; t <= now + 1; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    if (text == buf + suffix) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << text << " is not the local time of now (" << format << suffix << ")";
}

class WarningsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives each outcome of the table look-up a device: d2 is in one table, d1 in two, and d4 is
    // found but under an empty table id.
    entity::Instance config;
    config.Tables = std::vector<entity::InstanceTable>{
        {"t1", std::vector<entity::Device>{{"d1"}, {"d2"}}},
        {"t2", std::vector<entity::Device>{{"d1"}}},
        {"", std::vector<entity::Device>{{"d4"}}},
    };
    host().config_cache().Fill(config);
  }
  // The zone belongs to the whole process. Restoring it here also covers a test that an ASSERT
  // ends while another zone is set.
  void TearDown() override { SetZone(kTestZone); }

  Host& host() { return *h_.host; }
  std::string Topic(const std::string& kind, const std::string& rest) const {
    return kind + "/" + h_.project + "/" + rest;
  }

  TestHost h_;
  // Host::Log puts no project into its topic, so the topic needs a unique name of its own to keep
  // other runs out.
  const std::string log_topic_ = UniqueName();
  // Declared last because its filters read h_.project and log_topic_, which must exist by then.
  Subscriber sub_{std::vector<std::string>{"warningStorage/" + h_.project + "/#", "warningUpdate/" + h_.project + "/#",
                                           "logs/" + h_.project + "/#", "logs/" + log_topic_}};
};

TEST_F(WarningsTest, AlarmsArePublishedWithTheTableFoundForTheDevice) {
  ASSERT_TRUE(host().WriteWarning(Context(), Alarm("t1", "d1")));
  ASSERT_TRUE(host().WriteWarning(Context(), Alarm("", "d2")));  // listed in one table only
  std::vector<Delivery> got = sub_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, Topic("warningStorage", "t1/d1"));
  // At(0) is 00:30 UTC, which is 08:30 in the test zone. The second alarm names no table, yet t1
  // must appear in its message as well as in its topic.
  EXPECT_EQ(got[0].payload, AlarmPayload("t1", "d1", "2024-03-01T08:30:00+08:00"));
  EXPECT_EQ(got[1].topic, Topic("warningStorage", "t1/d2"));
  EXPECT_EQ(got[1].payload, AlarmPayload("t1", "d2", "2024-03-01T08:30:00+08:00"));
}

TEST_F(WarningsTest, AlarmTimesCarryTheOffsetOfTheLocalZone) {
  // The sign in a TZ text is the reverse of the offset: "CST-8" lies eight hours east. In the last
  // case 00:30:03 UTC less 3:30 is 21:00:03 the day before, which is 29 February as 2024 is a leap
  // year. A zero offset is written as Z.
  struct Case {
    const char* zone;
    int seconds;  // a second of its own each: formatting caches per second
    const char* text;
  } cases[] = {
      {"CST-8", 1, "2024-03-01T08:30:01+08:00"},
      {"UTC0", 2, "2024-03-01T00:30:02Z"},
      {"<-0330>3:30", 3, "2024-02-29T21:00:03-03:30"},
  };
  for (const Case& c : cases) {
    // Switched between publishes while the deliveries are read only after the loop, so each text
    // must have been made in the zone in force during its call.
    SetZone(c.zone);
    entity::Warn w = Alarm("t1", "d1");
    w.Time = At(c.seconds);
    ASSERT_TRUE(host().WriteWarning(Context(), w));
    entity::WarnRecovery r;
    r.ID = std::vector<std::string>{"w1"};
    r.Data.Time = At(c.seconds);
    ASSERT_TRUE(host().WriteWarningRecovery(Context(), "t1", "d1", r));
  }
  std::vector<Delivery> got = sub_.WaitFor(2 * std::size(cases));
  ASSERT_EQ(got.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case sends an alarm and then a recovery, so case i owns messages 2i and 2i+1: the case
    // at index 1 has messages 2 and 3.
    EXPECT_EQ(json::parse(got[2 * i].payload)["time"], cases[i].text);
    EXPECT_EQ(json::parse(got[2 * i + 1].payload)["data"]["recoveryTime"], cases[i].text);
  }
}

TEST_F(WarningsTest, AlarmsWithoutTimeCarryTheLocalTimeOfPublishing) {
  entity::Warn w = Alarm("t1", "d1");
  w.Time.reset();
  ASSERT_TRUE(host().WriteWarning(Context(), w));
  entity::WarnRecovery r;
  r.ID = std::vector<std::string>{"w1"};
  ASSERT_TRUE(host().WriteWarningRecovery(Context(), "t1", "d1", r));
  std::vector<Delivery> got = sub_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // The offset is given as a fixed suffix because strftime's %z would write +0800 without the
  // colon.
  EXPECT_TRUE(IsLocalNow(json::parse(got[0].payload)["time"], "%Y-%m-%dT%H:%M:%S", "+08:00"));
  EXPECT_TRUE(IsLocalNow(json::parse(got[1].payload)["data"]["recoveryTime"], "%Y-%m-%dT%H:%M:%S", "+08:00"));
}

TEST_F(WarningsTest, AlarmFailuresPublishNothing) {
  entity::Warn unencodable = Alarm("t1", "d1");
  unencodable.Fields = std::vector{Reading("temp", std::nan(""))};
  // The cases also pin the order of the checks. With no table given, the look-up speaks first,
  // even for an empty device; d4 passes it, and only then is the empty table id it yields refused.
  // The NaN alarm has valid ids and fails at the encoding.
  struct Case {
    entity::Warn alarm;
    const char* error;
  } cases[] = {
      {Alarm("", ""), "传入表id为空且未在配置中找到"},  // the look-up comes before the device check
      {Alarm("", "d9"), "传入表id为空且未在配置中找到"},
      {Alarm("", "d1"), "传入表id为空且在配置中找到多个表id"},
      {Alarm("t1", ""), "设备id为空"},
      {Alarm("", "d4"), "表id为空"},  // configured under an empty table id
      {unencodable, "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(host().WriteWarning(Context(), c.alarm)), c.error);
  EXPECT_TRUE(sub_.Settle().empty());
}

TEST_F(WarningsTest, RecoveriesArePublishedOrRefused) {
  entity::WarnRecovery r;
  r.ID = std::vector<std::string>{"w1", "w2"};
  r.Data.Time = At(0);
  r.Data.Fields = std::vector{Reading("temp", 20L)};
  ASSERT_TRUE(host().WriteWarningRecovery(Context(), "t1", "d1", r));

  // A missing id list and an empty one are separate states of the optional, and both must be
  // refused.
  entity::WarnRecovery none = r;
  none.ID.reset();
  entity::WarnRecovery empty = r;
  empty.ID->clear();
  entity::WarnRecovery unencodable = r;
  unencodable.Data.Fields = std::vector{Reading("temp", std::nan(""))};
  // The first case has no table, device or alarm id and reports the table, so that check comes
  // first. Unlike an alarm, a recovery without a table is not looked up: d1 would otherwise be
  // reported as being in several tables.
  struct Case {
    const char* table;
    const char* device;
    const entity::WarnRecovery& recovery;
    const char* error;
  } cases[] = {
      {"", "", none, "表id为空"},
      {"", "d1", r, "表id为空"},
      {"t1", "", r, "设备id为空"},
      {"t1", "d1", none, "报警id为空"},
      {"t1", "d1", empty, "报警id为空"},
      {"t1", "d1", unencodable, "json: unsupported value: NaN"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ErrorText(host().WriteWarningRecovery(Context(), c.table, c.device, c.recovery)), c.error);

  // The one message expected is that of the valid recovery sent first; the refused ones must add
  // nothing to it.
  std::vector<Delivery> got = sub_.WaitForExactly(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, Topic("warningUpdate", "t1/d1"));
  EXPECT_EQ(got[0].payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-03-01T08:30:00+08:00","recoveryFields":[{"id":"temp",)"
            R"("name":"","tagValue":null,"fixed":null,"mod":null,"range":null,"value":20}]}})");
}

// The message with its "time" checked and replaced by <T>.
std::string WithoutTime(const std::string& payload) {
  // Searched from the end, since the message part before it may hold any content while the time is
  // the last member.
  const std::string key = R"("time":")";
  const auto at = payload.rfind(key);
  // A payload of another shape is returned unchanged, so the caller's comparison fails and shows
  // it in full.
  if (at == std::string::npos || !payload.ends_with("\"}")) return payload;
  const std::size_t start = at + key.size();
  // The time ends before the closing quote and brace, hence the 2 taken off the length. Log lines
  // use a blank between date and time and carry no offset, unlike alarms.
  EXPECT_TRUE(IsLocalNow(payload.substr(start, payload.size() - 2 - start), "%Y-%m-%d %H:%M:%S", ""));
  return payload.substr(0, start) + "<T>\"}";
}

TEST_F(WarningsTest, DriverLogLinesGoUnderTheirLevelWord) {
  host().LogDebug("t1", "d1", Value("调试"));
  host().LogInfo("t1", "d1", Value("info"));
  host().LogWarn("t1", "d1", Value(42L));
  host().LogError("t1", "d1", Value("发布失败"));
  host().LogError("t1", "d1", Value(Map{{"b", Value("<")}, {"a", Value(1L)}}));
  host().Log(log_topic_, Value(List{Value(true)}));
  host().LogInfo("t1", "d1", Value(std::nan("")));  // cannot be encoded: dropped

  struct Expected {
    std::string topic;
    std::string payload;
  } expected[] = {
      {Topic("logs", "debug/t1/d1"), R"({"message":"调试","time":"<T>"})"},
      {Topic("logs", "info/t1/d1"), R"({"message":"info","time":"<T>"})"},
      {Topic("logs", "warn/t1/d1"), R"({"message":42,"time":"<T>"})"},
      {Topic("logs", "error/t1/d1"), R"({"message":"发布失败","time":"<T>"})"},
      {Topic("logs", "error/t1/d1"), R"({"message":{"a":1,"b":"\u003c"},"time":"<T>"})"},
      {"logs/" + log_topic_, R"({"message":[true],"time":"<T>"})"},  // no project in the topic
  };
  // Seven lines are logged and six expected: the last, holding NaN, must not turn up within the
  // wait.
  std::vector<Delivery> got = sub_.WaitForExactly(std::size(expected), 500ms);
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, expected[i].topic);
    EXPECT_EQ(WithoutTime(got[i].payload), expected[i].payload);
  }
}

TEST_F(WarningsTest, WithTheQueueGoneAlarmsFailAndLogLinesVanishSilently) {
  h_.CloseQueue();
  // Created after the queue is closed, so it captures only what the calls below log.
  LogCapture log;
  EXPECT_FALSE(host().WriteWarning(Context(), Alarm("t1", "d1")));
  entity::WarnRecovery r;
  r.ID = std::vector<std::string>{"w1"};
  EXPECT_FALSE(host().WriteWarningRecovery(Context(), "t1", "d1", r));
  host().LogError("t1", "d1", Value("x"));
  host().Log(log_topic_, Value("x"));
  // Alarms report the failure through their Status alone. The driver log calls give no result to
  // check here, and the empty capture shows that their failure is not logged either.
  EXPECT_TRUE(sub_.Settle().empty());
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
}  // namespace rowcast::host
