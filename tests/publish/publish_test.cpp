// Point publishing against the shared mosquitto broker: the exact topics and
// message bytes a subscriber receives, the failures of WritePoints, the
// previous values and the log lines of skipped fields; where only the bytes
// matter, the message as the host hands it to a recording queue.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "publish_test_support.h"
#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "sdk/numberx/numberx.h"

namespace rowcast::host {
namespace {

using namespace testing;
using nlohmann::json;

// Payload spells this same number out in its text, so the two must change together. It must not be
// 0 either, because a sample with time 0 gets the time of publishing instead.
constexpr std::int64_t kTime = 1700000000000;

// The tag holds nothing but its id, so no scaling or range check is configured for the value.
entity::Field F(std::string id, Value v) {
  entity::Field f;
  f.Tag.ID = std::move(id);
  f.Value = std::move(v);
  return f;
}

entity::Field F(entity::Tag tag, Value v) {
  entity::Field f;
  f.Tag = std::move(tag);
  f.Value = std::move(v);
  return f;
}

// The "c1" and kTime set here are the values Payload writes out, and FieldTypes stays unset, which
// the message shows as null.
entity::Point Sample(std::string table, std::string device, std::vector<entity::Field> fields) {
  entity::Point p;
  p.Table = std::move(table);
  p.ID = std::move(device);
  p.CID = "c1";
  p.Fields = std::move(fields);
  p.UnixTime = kTime;
  return p;
}

// The message of device d1 with the given "fields" object.
std::string Payload(const std::string& fields, const std::string& device = "d1") {
  return R"({"id":")" + device + R"(","cid":"c1","source":"device","fields":)" + fields +
         R"(,"time":1700000000000,"fieldTypes":null})";
}

// Success gives an empty text, so a case table can state "no error" as "" and compare both
// outcomes with one EXPECT_EQ.
std::string ErrorText(const Status& s) { return s ? "" : s.error().text(); }

// Runs a real host and a subscriber against the broker. The subscriber listens to the whole
// project, so a message under an unexpected table or device is received as well.
class PublishTest : public ::testing::Test {
 protected:
  std::string Topic(const std::string& table, const std::string& device = "d1") const {
    return "data/" + h_.project + "/" + table + "/" + device;
  }
  Host& host() { return *h_.host; }

  TestHost h_;
  // Must stay declared after h_: members are built in order of declaration, and this filter reads
  // h_.project. It also means that the subscription is made before a test body publishes anything.
  Subscriber sub_{"data/" + h_.project + "/#"};
};

// One field of each kind in a sample of its own: what is published for it,
// or, when it is skipped, the sample's failure and the line logged for it.
TEST_F(PublishTest, EachKindOfValueIsPublishedOrSkippedByItsRule) {
  LogCapture log;
  struct Case {
    const char* name;
    Value value;
    std::string published;  // the "fields" object; empty when skipped
    std::string level = "";
    std::string line = "";
    std::string detail = "";
  };
  // Only a prefix: the cases with an illegal number append the value as text and the reason.
  // `failed` below is already the whole line, and its cause is expected in the record's "detail".
  const std::string skipped = "存数据点: 设备表=t1,设备=d1,数据点=v,";
  const std::string failed = "存数据点: 设备表=t1,设备=d1,数据点=v. 设备数据点转类型失败";
  // Integers pass through a double and are written with the fewest digits that read back as the
  // same double: 2^63 is 9223372036854775808 but appears as 9223372036854776000. A float32 is
  // shortened as a float32, since 0.1f widened to a double first would appear as
  // 0.10000000149011612.
  const std::vector<Case> cases = {
      {"int8", Value(std::int8_t{-5}), R"({"v":-5})"},
      {"int16", Value(std::int16_t{-32768}), R"({"v":-32768})"},
      {"int32", Value(std::int32_t{2147483647}), R"({"v":2147483647})"},
      {"int64 2^53+1 becomes the nearest double", Value(std::int64_t{9007199254740993}), R"({"v":9007199254740992})"},
      {"uint8", Value(std::uint8_t{255}), R"({"v":255})"},
      {"uint16", Value(std::uint16_t{65535}), R"({"v":65535})"},
      {"uint32", Value(std::uint32_t{4294967295u}), R"({"v":4294967295})"},
      {"uint64 2^63 stays positive", Value(std::uint64_t{9223372036854775808u}), R"({"v":9223372036854776000})"},
      {"uint64 max becomes the nearest double", Value(std::numeric_limits<std::uint64_t>::max()),
       R"({"v":18446744073709552000})"},
      {"float32 0.1 in its own shortest form", Value(0.1f), R"({"v":0.1})"},
      {"float32 large", Value(3.4e38f), R"({"v":3.4e+38})"},
      {"float64", Value(-1.25), R"({"v":-1.25})"},
      {"float64 tiny", Value(1e-7), R"({"v":1e-7})"},
      {"bytes as hex", Value(Bytes{0x01, 0xAB}), R"({"v":"hex__01ab"})"},
      {"empty bytes", Value(Bytes{}), R"({"v":"hex__"})"},
      {"empty text", Value(""), R"({"v":""})"},
      {"numeric text stays text", Value("12.5"), R"({"v":"12.5"})"},
      {"text is escaped", Value("<a&b>"), R"({"v":"\u003ca\u0026b\u003e"})"},
      {"true", Value(true), R"({"v":1})"},
      {"false", Value(false), R"({"v":0})"},
      {"reference to a number", Value::MakeRef(Value(std::int32_t{7})), R"({"v":7})"},
      {"reference to text", Value::MakeRef(Value("x")), R"({"v":"x"})"},
      {"NaN", Value(std::nan("")), "", "ERROR", skipped + "值=NaN. 设备数据点值不合法"},
      {"float32 +Inf", Value(std::numeric_limits<float>::infinity()), "", "ERROR",
       skipped + "值=+Inf. 设备数据点值不合法"},
      {"-Inf", Value(-std::numeric_limits<double>::infinity()), "", "ERROR", skipped + "值=-Inf. 设备数据点值不合法"},
      {"absent", Value(), "", "WARN", "存数据点: 设备表=t1,设备=d1. 设备数据点值为空"},
      {"time", Value(Time(std::chrono::seconds(1))), "", "ERROR", failed, std::string(numberx::kNotNumberKind)},
      {"list", Value(List{Value(1L)}), "", "ERROR", failed, std::string(numberx::kNotNumberKind)},
      {"reference to a reference", Value::MakeRef(Value::MakeRef(Value(1L))), "", "ERROR", failed,
       std::string(numberx::kNotNumberKind)},
  };

  // Gathers the payloads of the published cases in order; they are compared after the loop, so the
  // broker is waited for once and not per case.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture keeps the records of earlier cases. Their number before the write marks where
    // the records of this case begin, and the erase below drops the older ones.
    const std::size_t logged = log.Records().size();
    Status s = host().WritePoints(Context(), Sample("t1", "d1", {F("v", c.value)}));
    std::vector<json> records = log.Records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(logged));
    if (!c.published.empty()) {
      EXPECT_TRUE(s) << ErrorText(s);
      // The streamed front() is evaluated only when the check fails, that is, when there is a
      // record to show.
      EXPECT_TRUE(records.empty()) << records.front().dump();
      expected.push_back(Payload(c.published));
      continue;
    }
    // The sample had this one field, so skipping it leaves nothing to publish. The error is the
    // same for each reason; only the log line tells them apart.
    EXPECT_EQ(ErrorText(s), "数据点为空值");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], c.level);
    EXPECT_EQ(records[0]["msg"], c.line);
    EXPECT_EQ(records[0]["table"], "t1");
    // A record without "detail" reads as "", which is what the cases without a conversion failure
    // expect.
    EXPECT_EQ(records[0].value("detail", ""), c.detail);
  }

  std::vector<Delivery> got = sub_.WaitFor(expected.size());
  // Has to stop the test on a mismatch, because the loop below indexes `expected` by the number of
  // messages received.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, Topic("t1"));
    EXPECT_EQ(got[i].payload, expected[i]);
  }
}

// Three ids count as blank: the empty one, space with tab, and the ideographic space U+3000 (bytes
// E3 80 80). The bytes C0 A0 do not, and each of the two invalid bytes turns into a U+FFFD of its
// own, hence two in the key.
TEST_F(PublishTest, BlankDataPointIdsAreSkippedAndOthersKeptUntrimmed) {
  LogCapture log;
  Status s = host().WritePoints(Context(), Sample("t1", "d1",
                                                  {F("", 1L), F(" \t", 2L), F("\xE3\x80\x80", 3L), F(" a ", 4L),
                                                   F("\xC0\xA0", 5L)}));
  ASSERT_TRUE(s) << ErrorText(s);
  // An over-long encoding of a space is no white space; the message writes it as U+FFFD.
  EXPECT_EQ(sub_.WaitFor(1).at(0).payload, Payload(R"({" a ":4,"\ufffd\ufffd":5})"));
  std::vector<json> lines = log.Matching(MsgContains("设备数据点标识为空"));
  ASSERT_EQ(lines.size(), 3u);
  for (const json& line : lines) {
    EXPECT_EQ(line["level"], "ERROR");
    EXPECT_EQ(line["msg"], "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空");
  }
}

// With a raw value of 1.5 the steps give 1.5 / 3 * 100 = 50, then 50 * 0.1 = 5, which two decimals
// leave at 5.
entity::Tag ScaledTag(std::string id) {
  entity::Tag tag;
  tag.ID = std::move(id);
  tag.TagValue = entity::TagValue{0, 100, 0, 3};  // raw 0..3 → 0..100
  tag.Fixed = 2;
  tag.Mod = 0.1;
  return tag;
}

// Method "invalid": a value above 50 is replaced by 0 and published beside it
// with the label "high".
entity::Tag LabelledTag(std::string id) {
  entity::Tag tag;
  tag.ID = std::move(id);
  entity::Range r;
  r.Method = entity::RangeMethodInvalid;
  r.Conditions = std::vector<entity::RangeCondition>{
      {entity::ConditionModeNumber, entity::ConditionGreater, std::nullopt, std::nullopt, 50, false, "high"}};
  // For a raw 80 the condition matches: "t" is published as 0, "t__invalid" keeps the 80 and
  // "t__invalid__type" holds "high".
  r.Active = entity::ActiveFixed;
  r.FixedValue = 0;
  r.InvalidAction = entity::InvalidActionSave;
  tag.Range = r;
  return tag;
}

TEST_F(PublishTest, ConvertsAndChecksNumbersAndSortsTheKeys) {
  // Allows 0 to 10, so the 20 sent below falls outside and its field is dropped. The other fields
  // remain, so the sample still succeeds.
  entity::Tag discard;
  discard.ID = "r";
  discard.Range = entity::Range{};
  discard.Range->MinValue = 0;
  discard.Range->MaxValue = 10;
  discard.Range->Active = entity::ActiveDiscard;

  // The keys derived from "t" have to take part in the sort themselves: "t_" is a prefix of
  // "t__invalid" and so comes before it, although it is a separate data point sent after "t".
  ASSERT_TRUE(host().WritePoints(Context(), Sample("t1", "d1",
                                                   {F(ScaledTag("s"), 1.5), F(LabelledTag("t"), std::int16_t{80}),
                                                    F("t_", 1L), F(discard, 20.0), F("a", 0.5f)})));
  // "t_" sorts between "t" and "t__invalid"; "r" was discarded.
  EXPECT_EQ(sub_.WaitFor(1).at(0).payload,
            Payload(R"({"a":0.5,"s":5,"t":0,"t_":1,"t__invalid":80,"t__invalid__type":"high"})"));
}

// What a sample's message holds, seen in the queue the host hands it to: no
// broker needed where the bytes alone are under test.
class PublishPayloadTest : public ::testing::Test {
 protected:
  static Config Settings() {
    Config c;
    c.Project = "p1";
    return c;
  }

  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  // Declared after queue_, which its initialiser reads. The null is given where TestHost passes
  // the queue's clean-up, since a recording queue has nothing to close.
  Host host_{Settings(), queue_, nullptr};
};

// One sample after another on one thread, whose keys come in a new order,
// repeat a key or change: each message has its own keys, sorted, and of a
// repeated key the value set last.
TEST_F(PublishPayloadTest, EachSampleSortsItsOwnKeys) {
  // The steps build on one another: the second repeats the first one's key order, the third
  // reverses it, the fourth repeats "b" and lacks "a", and the later ones bring in new keys. A
  // key, position or value left over from the sample before would show in the payload.
  struct Step {
    std::vector<entity::Field> fields;
    std::string want;
  } steps[] = {
      {{F("b", 1L), F("a", 2L)}, R"({"a":2,"b":1})"},
      {{F("b", 3L), F("a", 4L)}, R"({"a":4,"b":3})"},
      {{F("a", 5L), F("b", 6L)}, R"({"a":5,"b":6})"},
      {{F("b", 7L), F("b", 8L)}, R"({"b":8})"},
      {{F("c", 9L), F("a", 10L)}, R"({"a":10,"c":9})"},
      {{F("c", 11L), F("a", 12L), F("a", 13L)}, R"({"a":13,"c":11})"},
      {{F("d", 14L), F("a", 15L), F("b", 16L)}, R"({"a":15,"b":16,"d":14})"},
  };
  for (auto& step : steps) ASSERT_TRUE(host_.WritePoints(Context(), Sample("t1", "d1", step.fields)));
  // The queue records during Publish itself, so the calls are complete once the writes return and
  // no waiting is needed.
  const std::vector<RecordingQueue::Call> got = queue_->calls();
  ASSERT_EQ(got.size(), std::size(steps));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].payload, Payload(steps[i].want)) << i;
}

// Method "valid" with Active "latest": a change of more than 5 against the
// previous value publishes the previous value instead.
entity::Tag SteadyTag(std::string id) {
  entity::Tag tag;
  tag.ID = std::move(id);
  entity::Range r;
  r.Method = entity::RangeMethodValid;
  // The bounds apply to the difference from the previous value: after 10, a 12 differs by 2 and
  // passes, while 100 differs by 90 and is replaced by 10. A first value has nothing to be
  // compared with and passes as it is.
  r.Conditions = std::vector<entity::RangeCondition>{
      {entity::ConditionModeDelta, entity::ConditionRange, -5, 5, std::nullopt, false, ""}};
  r.Active = entity::ActiveLatest;
  tag.Range = r;
  return tag;
}

TEST_F(PublishTest, PreviousValuesAreKeptPerTableDeviceAndDataPoint) {
  const entity::Tag x = SteadyTag("x");
  // The order of the steps matters. In the first, 100 is refused and 10 stays the previous value;
  // had 100 been stored, the 12 of the second step would differ by -88 and be refused. The 30 of
  // the third differs from 12 by 18, so 12 is published again.
  struct Step {
    entity::Point sample;
    std::string topic;
    std::string fields;
  } steps[] = {
      // Both fields are converted in order: the second compares with the
      // value the first stored, and replaces it in the message.
      {Sample("t1", "d1", {F(x, 10.0), F(x, 100.0)}), Topic("t1"), R"({"x":10})"},
      {Sample("t1", "d1", {F(x, 12.0)}), Topic("t1"), R"({"x":12})"},
      {Sample("t1", "d1", {F(x, 30.0)}), Topic("t1"), R"({"x":12})"},
      // Another table or device has no previous value yet.
      {Sample("t2", "d1", {F(x, 100.0)}), Topic("t2"), R"({"x":100})"},
      {Sample("t1", "d2", {F(x, 100.0)}), Topic("t1", "d2"), R"({"x":100})"},
  };
  for (auto& step : steps) ASSERT_TRUE(host().WritePoints(Context(), step.sample));
  std::vector<Delivery> got = sub_.WaitFor(std::size(steps));
  ASSERT_EQ(got.size(), std::size(steps));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, steps[i].topic) << i;
    // The device is taken from the sample because one step uses d2, whose id appears both in the
    // topic and in the message.
    EXPECT_EQ(got[i].payload, Payload(steps[i].fields, steps[i].sample.ID)) << i;
  }
}

TEST_F(PublishTest, FindsTheTableOfASampleOrFails) {
  // Covers the outcomes of a look-up by device: d2 is listed twice but in one table, d3 once, d1
  // in two tables and d9 in none.
  entity::Instance config;
  config.Tables = std::vector<entity::InstanceTable>{
      {"t1", std::vector<entity::Device>{{"d1"}, {"d2"}, {"d2"}}},
      {"t2", std::vector<entity::Device>{{"d3"}, {"d1"}}},
  };
  host().config_cache().Fill(config);

  // An empty table asks for the look-up, which d2 passes because a repeat within one table is not
  // ambiguous, while d1 fails for being in t1 and t2. With the table given no look-up result is
  // needed, so "t9" works without being configured.
  struct Case {
    std::string table, device;
    std::optional<std::vector<entity::Field>> fields;
    std::string error;  // empty: published on data/<project>/<resolved>/<device>
    std::string resolved = "";
  } cases[] = {
      {"", "d2", std::vector{F("v", 1L)}, "", "t1"},  // listed twice in one table
      {"", "d3", std::vector{F("v", 1L)}, "", "t2"},
      {"t9", "d1", std::vector{F("v", 1L)}, "", "t9"},  // a given table is taken as it is
      {"", "d1", std::vector{F("v", 1L)}, "传入表id为空且在配置中找到多个表id"},
      {"", "d9", std::vector{F("v", 1L)}, "传入表id为空且未在配置中找到"},
      {"", "", std::vector{F("v", 1L)}, "传入表id为空且未在配置中找到"},  // the look-up comes first
      {"t1", "", std::vector{F("v", 1L)}, "设备id为空"},
      {"t1", "d1", std::nullopt, "采集数据有空值"},
      {"t1", "d1", std::vector<entity::Field>{}, "采集数据有空值"},
      {"t1", "d1", std::vector{F("v", Value()), F("w", std::nan(""))}, "数据点为空值"},
  };
  std::vector<std::string> topics;
  for (auto& c : cases) {
    entity::Point p = Sample(c.table, c.device, {});
    // Assigned separately because Sample takes a plain vector and could not express the case with
    // no field list at all.
    p.Fields = c.fields;
    EXPECT_EQ(ErrorText(host().WritePoints(Context(), p)), c.error) << c.table << "/" << c.device;
    if (c.error.empty()) topics.push_back(Topic(c.resolved, c.device));
  }
  // Only the accepted samples have a topic here, so a refused one that reached the broker would
  // upset the count or the order.
  std::vector<Delivery> got = sub_.WaitForExactly(topics.size());
  ASSERT_EQ(got.size(), topics.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].topic, topics[i]);
}

TEST_F(PublishTest, TimeZeroIsTheTimeOfPublishingAndFieldTypesPassThrough) {
  entity::Point p = Sample("t1", "d1", {F("v", 1L)});
  // Overwrites the kTime set by Sample; 0 stands for "no time given".
  p.UnixTime = 0;
  p.FieldTypes = entity::TextMap{{"v", "float"}, {"a<", "string"}};
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The host reads the clock somewhere inside WritePoints, so its time can only be bounded by
  // readings before and after the call, taken in the same milliseconds.
  const std::int64_t before = now();
  ASSERT_TRUE(host().WritePoints(Context(), p));
  const std::int64_t after = now();
  json message = json::parse(sub_.WaitFor(1).at(0).payload);
  EXPECT_GE(message["time"].get<std::int64_t>(), before);
  EXPECT_LE(message["time"].get<std::int64_t>(), after);
  // Compares parsed JSON, so neither the order of the keys nor the escaping of "<" matters here.
  EXPECT_EQ(message["fieldTypes"], json({{"a<", "string"}, {"v", "float"}}));
}

TEST_F(PublishTest, LogLinesCarryTheTableAndGroupOfTheSampleAndTheDebugLineTheMessage) {
  LogCapture log(logger::DebugLevel);
  // The group is read from the host, the module from the context and the table from the sample;
  // the loop at the end checks that these three sources meet in one record.
  host().group().Store("g1");
  const Context ctx = logger::NewModuleContext(Context(), "m1");
  // The NaN field gives the error line while "v" keeps the sample alive, so one call yields both
  // kinds of line. The debug line quotes the message as sent, without "w".
  ASSERT_TRUE(host().WritePoints(ctx, Sample("t1", "d1", {F("v", 2L), F("w", std::nan(""))})));
  const std::string payload = Payload(R"({"v":2})");
  EXPECT_EQ(sub_.WaitFor(1).at(0).payload, payload);

  std::vector<json> invalid = log.Matching(MsgContains("设备数据点值不合法"));
  std::vector<json> saved = log.Matching(MsgContains("保存数据成功"));
  ASSERT_EQ(invalid.size(), 1u);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["level"], "DEBUG");
  EXPECT_EQ(saved[0]["msg"], "存数据点: 设备表=t1,设备=d1,数据=" + payload + ". 保存数据成功");
  for (const json& r : {invalid[0], saved[0]}) {
    EXPECT_EQ(r["module"], "m1");
    EXPECT_EQ(r["table"], "t1");
    EXPECT_EQ(r["group"], "g1");
  }
}

TEST_F(PublishTest, NoDebugLineAtInformationLevel) {
  LogCapture log(logger::InfoLevel);
  ASSERT_TRUE(host().WritePoints(Context(), Sample("t1", "d1", {F("v", 2L)})));
  sub_.WaitFor(1);
  EXPECT_TRUE(log.Records().empty());
}

// A plain NaN is skipped with a log line, but one behind a reference gets past that check and is
// refused by the JSON encoding. That fails the whole sample, including the valid "v".
TEST_F(PublishTest, AValueThatCannotBeEncodedFailsTheSampleAndNothingIsPublished) {
  Status s = host().WritePoints(Context(), Sample("t1", "d1", {F("v", 1L), F("w", Value::MakeRef(Value(std::nan(""))))}));
  EXPECT_EQ(ErrorText(s), "json: unsupported value: NaN");
  EXPECT_TRUE(sub_.Settle().empty());
}

TEST_F(PublishTest, AQueueFailureIsReturned) {
  h_.CloseQueue();
  Status s = host().WritePoints(Context(), Sample("t1", "d1", {F("v", 1L)}));
  ASSERT_FALSE(s);
  // Only asks for some text, as the wording comes from the queue and not from the host.
  EXPECT_FALSE(s.error().text().empty());
  EXPECT_TRUE(sub_.Settle().empty());
}

// Each thread writes to a device of its own, so the previous values of "x" are not mixed between
// threads. The samples of one device come from one thread and must arrive in order, while those of
// different devices may interleave freely.
TEST_F(PublishTest, ConcurrentSamplesAllArriveIntact) {
  constexpr int kThreads = 4, kSamples = 250;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const entity::Tag x = SteadyTag("x");
      for (int i = 0; i < kSamples; ++i) {
        entity::Point p = Sample("t1", "d" + std::to_string(t), {F(x, static_cast<double>(i)), F("n", i)});
        // Counted in an atomic and checked after the join, so the threads make no test assertions
        // themselves.
        if (!host().WritePoints(Context(), p)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::vector<Delivery> got = sub_.WaitFor(kThreads * kSamples);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kSamples));
  // A device seen for the first time starts at 0, which is also the first value its thread sends.
  // A lost, repeated or swapped message breaks the count for that device.
  std::map<std::string, int> next;  // per device, samples arrive in order
  for (const Delivery& m : got) {
    json j = json::parse(m.payload);
    const std::string device = j["id"];
    EXPECT_EQ(m.topic, Topic("t1", device));
    EXPECT_EQ(j["fields"]["n"], next[device]);
    EXPECT_EQ(j["fields"]["x"], next[device]);  // changes of 1 always pass the check
    ++next[device];
  }
}

}  // namespace
}  // namespace rowcast::host
