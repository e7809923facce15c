// Record forms byte for byte: JSON, key=value text and the plain process form,
// with fixed record times in the test zone (UTC+8).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "sdk/logger/handler.h"
#include "sdk/logger/level.h"
#include "sdk/logger/text_form.h"
#include "test_support.h"

namespace rowcast::logger {
namespace {

using namespace std::chrono;
using testing::MemoryOutput;

// 2024-05-06 10:11:12 local (UTC+8) plus `nanos`.
Time At(std::int64_t nanos) {
  // The sum is in UTC, so 02:11:12 here is 10:11:12 in the test zone. The nanoseconds are added
  // after the conversion to Time: At(340'000'000) is 0.34 s past that second.
  return Time(sys_days(year(2024) / May / 6) + hours(2) + minutes(11) + seconds(12)) + nanoseconds(nanos);
}

// The threshold is const and cannot move during a test. A test that changes the level has to keep
// a writable Threshold itself.
std::shared_ptr<const Threshold> ThresholdAt(RecordLevel level) {
  return std::make_shared<const Threshold>(static_cast<int>(level));
}

// Format appends the finished record to the string it is given, so the bytes can be compared
// without going through the output.
std::string FormatWith(const Handler& handler, const Record& record) {
  std::string out;
  handler.Format(out, record);
  return out;
}

// The settings scale runs opposite to severity: 0 to 2 all become ERROR and 5 is DEBUG. Values
// past the end, up to the largest 32-bit number, fall back to INFO instead of failing.
TEST(LevelTest, GetLevelMapsTheSettingsScale) {
  struct Case {
    std::uint32_t level;
    RecordLevel want;
    std::string_view name;
  };
  const Case cases[] = {
      {0, RecordLevel::kError, "ERROR"}, {1, RecordLevel::kError, "ERROR"}, {2, RecordLevel::kError, "ERROR"},
      {3, RecordLevel::kWarn, "WARN"},   {4, RecordLevel::kInfo, "INFO"},   {5, RecordLevel::kDebug, "DEBUG"},
      {6, RecordLevel::kInfo, "INFO"},   {7, RecordLevel::kInfo, "INFO"},   {4294967295u, RecordLevel::kInfo, "INFO"},
  };
  for (const auto& c : cases) {
    RecordLevel got = getLevel(static_cast<LogLevel>(c.level));
    EXPECT_EQ(got, c.want) << c.level;
    EXPECT_EQ(LevelName(got), c.name) << c.level;
  }
  // Thresholds are stored as plain ints, so the numeric values matter as well as the names. DEBUG
  // must lie below ERROR, here -4 against 8.
  EXPECT_EQ(static_cast<int>(RecordLevel::kDebug), -4);
  EXPECT_EQ(static_cast<int>(RecordLevel::kError), 8);
}

TEST(HandlerFormTest, RecordsInJsonAndTextForm) {
  struct Case {
    RecordLevel level;
    std::int64_t nanos;
    std::string message;
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {RecordLevel::kInfo, 0, "hello",
       R"({"time":"2024-05-06T10:11:12+08:00","level":"INFO","msg":"hello"})" "\n",
       "time=2024-05-06T10:11:12.000+08:00 level=INFO msg=hello\n"},
      {RecordLevel::kDebug, 340'000'000, "a b",
       R"({"time":"2024-05-06T10:11:12.34+08:00","level":"DEBUG","msg":"a b"})" "\n",
       "time=2024-05-06T10:11:12.340+08:00 level=DEBUG msg=\"a b\"\n"},
      {RecordLevel::kWarn, 123'456'789, "say \"hi\" <b>&\n",
       R"({"time":"2024-05-06T10:11:12.123456789+08:00","level":"WARN","msg":"say \"hi\" <b>&\n"})" "\n",
       "time=2024-05-06T10:11:12.123+08:00 level=WARN msg=\"say \\\"hi\\\" <b>&\\n\"\n"},
      {RecordLevel::kError, 1, "start: stream创建错误",
       R"({"time":"2024-05-06T10:11:12.000000001+08:00","level":"ERROR","msg":"start: stream创建错误"})" "\n",
       "time=2024-05-06T10:11:12.000+08:00 level=ERROR msg=\"start: stream创建错误\"\n"},
      {RecordLevel::kInfo, 999'999'999, "启动驱动",
       R"({"time":"2024-05-06T10:11:12.999999999+08:00","level":"INFO","msg":"启动驱动"})" "\n",
       "time=2024-05-06T10:11:12.999+08:00 level=INFO msg=启动驱动\n"},
      {RecordLevel::kInfo, 0, "",
       R"({"time":"2024-05-06T10:11:12+08:00","level":"INFO","msg":""})" "\n",
       "time=2024-05-06T10:11:12.000+08:00 level=INFO msg=\"\"\n"},
      {RecordLevel::kInfo, 0, "bad \xff \x01 \u2028",
       R"({"time":"2024-05-06T10:11:12+08:00","level":"INFO","msg":"bad \ufffd \u0001 \u2028"})" "\n",
       "time=2024-05-06T10:11:12.000+08:00 level=INFO msg=\"bad \\xff \\x01 \\u2028\"\n"},
  };
  auto output = std::make_shared<MemoryOutput>();
  auto json = NewJsonHandler(output, ThresholdAt(RecordLevel::kDebug));
  auto text = NewTextHandler(output, ThresholdAt(RecordLevel::kDebug));
  for (const auto& c : cases) {
    // The last two members are the ready-made attribute fragments, those fixed on the logger and
    // those from the context. Empty ones add nothing after the message.
    Record record{c.level, At(c.nanos), c.message, {}, {}};
    EXPECT_EQ(FormatWith(*json, record), c.json);
    EXPECT_EQ(FormatWith(*text, record), c.text);
  }
}

TEST(HandlerFormTest, AttributeValues) {
  struct Case {
    std::string key;
    Value value;
    std::string json;
    std::string text;
  };
  // Numbers differ by form: 1e6 is 1000000 in JSON but 1e+06 in text, and NaN, which JSON cannot
  // express, becomes null. Text writes lists and maps as JSON and then quotes the result. Map keys
  // come out sorted, so {b, a} is written a, b. Bytes are base64 in JSON (1, 2, 3 is AQID) and
  // escaped bytes in text. A Ref is written as the value it refers to.
  const Case cases[] = {
      {"n", std::int32_t{5}, R"(,"n":5)", " n=5"},
      {"neg", std::int64_t{-7}, R"(,"neg":-7)", " neg=-7"},
      {"u", std::numeric_limits<std::uint64_t>::max(), R"(,"u":18446744073709551615)", " u=18446744073709551615"},
      {"f", 1.5, R"(,"f":1.5)", " f=1.5"},
      {"million", 1e6, R"(,"million":1000000)", " million=1e+06"},
      {"big", 1e21, R"(,"big":1e+21)", " big=1e+21"},
      {"small", 1.25e-5, R"(,"small":0.0000125)", " small=1.25e-05"},
      {"f32", 0.1f, R"(,"f32":0.1)", " f32=0.1"},
      {"nan", std::nan(""), R"(,"nan":null)", " nan=NaN"},
      {"ok", true, R"(,"ok":true)", " ok=true"},
      {"nil", Value(), R"(,"nil":null)", " nil=<nil>"},
      {"s", "<x>&y", R"(,"s":"<x>&y")", " s=<x>&y"},
      {"sp", "a b", R"(,"sp":"a b")", " sp=\"a b\""},
      {"zh", "设备表", R"(,"zh":"设备表")", " zh=设备表"},
      {"list", List{std::int64_t{1}, "a"}, R"(,"list":[1,"a"])", R"( list="[1,\"a\"]")"},
      {"map", Map{{"b", std::int64_t{1}}, {"a", "<x>"}}, R"(,"map":{"a":"<x>","b":1})",
       R"( map="{\"a\":\"<x>\",\"b\":1}")"},
      {"bytes", Bytes{1, 2, 3}, R"(,"bytes":"AQID")", R"( bytes="\x01\x02\x03")"},
      {"t", At(340'000'000), R"(,"t":"2024-05-06T10:11:12.34+08:00")", " t=2024-05-06T10:11:12.340+08:00"},
      {"ref", Value::MakeRef(std::int64_t{9}), R"(,"ref":9)", " ref=9"},
      {"key with space", "v", R"(,"key with space":"v")", R"( "key with space"=v)"},
  };
  auto output = std::make_shared<MemoryOutput>();
  auto json = NewJsonHandler(output, ThresholdAt(RecordLevel::kInfo));
  auto text = NewTextHandler(output, ThresholdAt(RecordLevel::kInfo));
  for (const auto& c : cases) {
    // AppendValue puts its own separator first, a comma in JSON and a space in text, so fragments
    // can be joined without knowing what came before.
    std::string j, t;
    json->AppendValue(j, c.key, c.value);
    text->AppendValue(t, c.key, c.value);
    EXPECT_EQ(j, c.json) << c.key;
    EXPECT_EQ(t, c.text) << c.key;
  }
}

TEST(HandlerFormTest, StringAndIntAttributesFollowTheRecord) {
  auto output = std::make_shared<MemoryOutput>();
  auto json = NewJsonHandler(output, ThresholdAt(RecordLevel::kInfo));
  auto text = NewTextHandler(output, ThresholdAt(RecordLevel::kInfo));
  // The fragments are kept apart by form because Format inserts them as they are. Each must be
  // encoded by the same kind of handler that writes the record.
  std::string jattrs, tattrs, jctx, tctx;
  json->AppendString(jattrs, "module", "启动驱动");
  text->AppendString(tattrs, "module", "启动驱动");
  json->AppendInt(jctx, "focus", 1);
  text->AppendInt(tctx, "focus", 1);
  EXPECT_EQ(FormatWith(*json, {RecordLevel::kInfo, At(0), "m", jattrs, jctx}),
            R"({"time":"2024-05-06T10:11:12+08:00","level":"INFO","msg":"m","module":"启动驱动","focus":1})" "\n");
  EXPECT_EQ(FormatWith(*text, {RecordLevel::kInfo, At(0), "m", tattrs, tctx}),
            "time=2024-05-06T10:11:12.000+08:00 level=INFO msg=m module=启动驱动 focus=1\n");
}

TEST(HandlerFormTest, PlainProcessForm) {
  auto output = std::make_shared<MemoryOutput>();
  auto plain = NewPlainHandler(output);
  std::string attrs;
  plain->AppendString(attrs, "key", "a b");
  plain->AppendInt(attrs, "n", 3);
  // The plain form has no keys for time, level and message, and its time stops at whole seconds,
  // so the 5 ns of At(5) vanish. The message is not quoted although it contains a space; attribute
  // values still are.
  EXPECT_EQ(FormatWith(*plain, {RecordLevel::kWarn, At(5), "hello world", attrs, {}}),
            "2024/05/06 10:11:12 WARN hello world key=\"a b\" n=3\n");
  // A message that ends its line gets no second newline.
  EXPECT_EQ(FormatWith(*plain, {RecordLevel::kInfo, At(0), "done\n", {}, {}}), "2024/05/06 10:11:12 INFO done\n");
  // Information and above, always.
  EXPECT_FALSE(plain->Enabled(RecordLevel::kDebug));
  // NewPlainHandler takes no threshold, so nothing outside the handler can lower or raise this
  // limit.
  EXPECT_TRUE(plain->Enabled(RecordLevel::kInfo));
}

TEST(HandlerFormTest, TimeWithZeroOffsetEndsWithZ) {
  // The local-time cache is per thread, so the zone change is seen by a fresh thread.
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  std::string json, text;
  // The thread is joined before the zone is put back, so both records are formatted while UTC0 is
  // in force, and the tests that follow find the zone they expect.
  std::thread([&] {
    auto output = std::make_shared<MemoryOutput>();
    auto threshold = ThresholdAt(RecordLevel::kInfo);
    NewJsonHandler(output, threshold)->Format(json, {RecordLevel::kInfo, At(0), "z", {}, {}});
    NewTextHandler(output, threshold)->Format(text, {RecordLevel::kInfo, At(7'000'000), "z", {}, {}});
  }).join();
  ::setenv("TZ", testing::kTestZone, 1);
  ::tzset();
  // With no offset the instant of At(0) shows its UTC hour, 02 instead of 10, and the suffix is Z
  // rather than +00:00.
  EXPECT_EQ(json, R"({"time":"2024-05-06T02:11:12Z","level":"INFO","msg":"z"})" "\n");
  EXPECT_EQ(text, "time=2024-05-06T02:11:12.007Z level=INFO msg=z\n");
}

TEST(HandlerTest, EachRecordIsOneWriteAndThresholdIsRead) {
  auto output = std::make_shared<MemoryOutput>();
  // The test keeps a writable pointer to the same Threshold that the handler sees as const, which
  // lets it change the level behind the handler's back.
  auto threshold = std::make_shared<Threshold>(static_cast<int>(RecordLevel::kWarn));
  auto json = NewJsonHandler(output, threshold);
  EXPECT_FALSE(json->Enabled(RecordLevel::kInfo));
  EXPECT_TRUE(json->Enabled(RecordLevel::kWarn));
  // The handler reads the shared value on each Enabled call, so a store takes effect without
  // building a new handler.
  threshold->store(static_cast<int>(RecordLevel::kDebug));
  EXPECT_TRUE(json->Enabled(RecordLevel::kDebug));
  // The fragments have no braces of their own. They go between the message and the closing brace,
  // logger attributes first and context fields second.
  json->Handle({RecordLevel::kInfo, At(0), "one", R"(,"a":1)", R"(,"b":2)"});
  json->Handle({RecordLevel::kInfo, At(0), "two", {}, {}});
  // A record and its newline go out in a single Write; with nothing else pending, two records make
  // two writes.
  ASSERT_EQ(output->writes().size(), 2u);
  EXPECT_EQ(output->writes()[0], R"({"time":"2024-05-06T10:11:12+08:00","level":"INFO","msg":"one","a":1,"b":2})" "\n");
}

TEST(HandlerTest, OutputFailureIsDropped) {
  struct FailingOutput final : Output {
    int calls = 0;
    Status Write(std::string_view) override {
      ++calls;
      return Fail("disk full");
    }
  };
  auto output = std::make_shared<FailingOutput>();
  auto text = NewTextHandler(output, ThresholdAt(RecordLevel::kInfo));
  text->Handle({RecordLevel::kInfo, At(0), "lost", {}, {}});
  text->Handle({RecordLevel::kInfo, At(0), "tried afresh", {}, {}});
  // Two calls for two records: the lost record is not written again, and the failure does not stop
  // the next one from being tried.
  EXPECT_EQ(output->calls, 2);
}

TEST(HandlerTest, RecordsArrivingDuringAWriteWaitForNoneAndGoOutTogether) {
  // Holds the first write until the test opens the gate.
  struct GatedOutput final : Output {
    // Fulfilled from inside the first Write, this tells the test that the writing thread is now
    // held there.
    std::promise<void> entered;
    std::shared_future<void> gate;
    MemoryOutput memory;
    bool first = true;
    Status Write(std::string_view records) override {
      // The exchange lets just the first call block. Without it a second call would set the
      // promise again, which throws std::future_error.
      if (std::exchange(first, false)) {
        entered.set_value();
        gate.wait();
      }
      return memory.Write(records);
    }
  };
  std::promise<void> open;
  auto output = std::make_shared<GatedOutput>();
  // The gate has to be in place before the writer thread starts, since the first Write waits on
  // it.
  output->gate = open.get_future().share();
  auto text = NewTextHandler(output, ThresholdAt(RecordLevel::kInfo));
  std::thread writer([&] { text->Handle({RecordLevel::kInfo, At(0), "first", {}, {}}); });
  // From here on "first" is known to be inside Write. Without this wait, "a" could arrive earlier
  // and become the blocked record itself.
  output->entered.get_future().wait();
  // While "first" is being written, other threads log and return at once.
  for (const char* message : {"a", "b", "c"}) {
    // Joining each thread before starting the next fixes the order a, b, c. It also proves that
    // Handle returned while the gate was shut: had it waited for the write in progress, this join
    // would hang.
    std::thread([&] { text->Handle({RecordLevel::kInfo, At(0), message, {}, {}}); }).join();
  }
  open.set_value();
  // The records left behind are written by whichever thread is draining them, so the test has to
  // flush before it looks at the memory output.
  text->Flush();
  const std::string prefix = "time=2024-05-06T10:11:12.000+08:00 level=INFO msg=";
  // Two writes for four records: "first" alone, then the three that piled up behind it joined into
  // one.
  EXPECT_EQ(output->memory.writes(),
            (std::vector<std::string>{prefix + "first\n", prefix + "a\n" + prefix + "b\n" + prefix + "c\n"}));
  // The checks above are EXPECT and not ASSERT, so a failure still reaches this join. Returning
  // with the thread joinable would terminate the process.
  writer.join();
}

TEST(TextFormTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"x\"", R"("say \"x\"")"},
      {R"(C:\dir)", R"(C:\dir)"},             // a backslash alone stays bare
      {"启动驱动", "启动驱动"},
      {"start: stream创建错误", R"("start: stream创建错误")"},
      {"tab\there", R"("tab\there")"},
      {"bell\a\b\f\v\r", R"("bell\a\b\f\v\r")"},
      {"esc\x1b", R"("esc\x1b")"},
      {"del\x7f", R"("del\x7f")"},            // DEL is a control character too
      {"a\x7f b", R"("a\x7f b")"},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"zw\u200b", R"("zw\u200b")"},
      {"ideo\u3000space", R"("ideo\u3000space")"},
      {"private\ue000", R"("private\ue000")"},
      {"plane15\U000f0000", R"("plane15\U000f0000")"},
      {"emoji😀", "emoji😀"},
      {"<tag>&amp;", "<tag>&amp;"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTextString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(TextFormTest, NumberText) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain digits are kept from 0.0001 to 100000 in these cases; 0.00001 and 1e6 already take an
  // exponent, which has at least two digits. The digits are not cut to six: 123456789 keeps all
  // nine. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},         {-0.0, "-0"},       {1, "1"},          {1.5, "1.5"},
      {100000, "100000"}, {1e6, "1e+06"},   {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5e-7, "-2.5e-07"}, {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNumberText(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string f;
  // The argument must be handled as a float. Widened to double first, 0.1f would print as
  // 0.10000000149011612.
  AppendNumberText(f, 0.1f);
  EXPECT_EQ(f, "0.1");
}

}  // namespace
}  // namespace rowcast::logger
