// The log line of a published sample, byte for byte: the sample's text form
// with field names, and the whole record in JSON and key=value form, for
// values that are easy to get wrong (NaN and infinite floats, the largest
// integers, texts that need escapes, nulls, bytes, times, lists and maps).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "sdk/logger/handler.h"
#include "sdk/logger/output.h"
#include "sqldriver/models/text_form.h"

namespace rowcast::models {
namespace {

using namespace std::chrono;

// Times in these texts are local: the test runs in UTC.
const bool kInUtc = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Only the initializer's side effect matters. It runs at static initialization, before the tests
  // start, and `tzset` makes the C library take up the new zone, so the `Z` times below hold on a
  // machine set to another zone.
  return true;
}();

// The handlers are built with an output, but these tests call `Format` directly and read the line
// from a string, so whatever reaches this class is dropped.
class NoOutput final : public logger::Output {
 public:
  Status Write(std::string_view) override { return {}; }
};

// 2024-05-06 10:11:12 UTC plus `nanos`.
Time At(std::int64_t nanos) {
  // The sum has whole-second precision and becomes a `Time` before the fraction is added.
  // `At(340'000'000)` is 10:11:12.34 and `At(123'000'000)` is 10:11:12.123, which the expected
  // texts show without trailing zeros.
  return Time(sys_days(year(2024) / May / 6) + hours(10) + minutes(11) + seconds(12)) + nanoseconds(nanos);
}

// Everything but the ID keeps its default, which is why most expected fields repeat `Name:
// TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>`.
entity::Tag TagNamed(std::string id) {
  entity::Tag tag;
  tag.ID = std::move(id);
  return tag;
}

// A tag with every setting present.
entity::Tag FullyConfiguredTag() {
  entity::Tag tag = TagNamed("flow rate");
  tag.Name = "流量";
  // Zero and absent must stay distinct: the first value prints as `MinValue:&0`, the omitted third
  // one as `MinRaw:<nil>`.
  tag.TagValue = entity::TagValue{0.0, 100.5, std::nullopt, 4000.0};
  tag.Fixed = -3;
  // Small exponents get at least two digits, so this prints as `&1e-07`.
  tag.Mod = 1e-7;
  entity::RangeCondition condition;
  condition.Mode = entity::ConditionModeRate;
  condition.Condition = entity::ConditionGreater;
  condition.Value = 2.5e21;
  condition.DefaultCondition = true;
  condition.InvalidType = "too fast";
  entity::Range range;
  range.Method = entity::RangeMethodInvalid;
  // Still plain decimal in the text, while the smaller 1.25e-5 in `OddPoint` switches to exponent
  // form; the two values sit on either side of that change.
  range.MaxValue = -0.0001;
  // The second condition is all defaults: its empty texts leave nothing after the colon, its
  // numbers print `<nil>` and its flag prints `false`.
  range.Conditions = std::vector<entity::RangeCondition>{condition, {}};
  range.Active = entity::ActiveFixed;
  // NaN compares unequal even to itself, so this setting can be checked through its text but not
  // by comparing values.
  range.FixedValue = std::numeric_limits<double>::quiet_NaN();
  range.InvalidAction = entity::InvalidActionSave;
  tag.Range = range;
  return tag;
}

entity::Point OddPoint() {
  entity::Point p;
  p.Table = "t1";
  p.ID = "dev \"A\"";
  p.CID = "c=1";
  p.Fields = std::vector<entity::Field>{
      {FullyConfiguredTag(), Value(0.1)},
      {TagNamed("nan"), Value(std::nan(""))},
      {TagNamed("inf"), Value(std::numeric_limits<double>::infinity())},
      {TagNamed("-inf32"), Value(-std::numeric_limits<float>::infinity())},
      {TagNamed("f32"), Value(0.1f)},
      {TagNamed("big"), Value(1e21)},
      {TagNamed("below"), Value(123456789012345678.0)},
      {TagNamed("small"), Value(1.25e-5)},
      {TagNamed("zero"), Value(-0.0)},
      {TagNamed("i64"), Value(std::numeric_limits<std::int64_t>::min())},
      {TagNamed("u64"), Value(std::numeric_limits<std::uint64_t>::max())},
      {TagNamed("i32"), Value(std::int32_t{-7})},
      {TagNamed("u8"), Value(std::uint8_t{200})},
      {TagNamed("text"), Value("say \"hi\"\n\t<b>&\\ 温度")},
      {TagNamed("bad utf8"), Value("\xff\x01")},
      {TagNamed("empty"), Value("")},
      {TagNamed("null"), Value()},
      {TagNamed("on"), Value(true)},
      {TagNamed("bytes"), Value(Bytes{0, 7, 255})},
      {TagNamed("time"), Value(At(340'000'000))},
      {TagNamed("list"), Value(List{std::int64_t{1}, "a b", Value()})},
      {TagNamed("map"), Value(Map{{"k", 2.5}, {"e", List{}}})},
      {TagNamed("ref"), Value::MakeRef(std::int64_t{9})},
      {[] {
         entity::Tag named = TagNamed("named");
         named.Name = "温度 \"t\"";
         return named;
       }(),
       Value(std::int64_t{1})},
      {[] {
         entity::Tag fixed = TagNamed("fixed only");
         fixed.Fixed = 2;
         return fixed;
       }(),
       Value(std::int64_t{1})},
  };
  p.UnixTime = -1;
  p.FieldTypes = entity::TextMap{{"a", "int"}, {"b c", ""}};
  return p;
}

constexpr std::string_view kOddPointText =
    "{Table:t1 ID:dev \"A\" CID:c=1 Fields:["
    "{Tag:{ID:flow rate Name:流量 TagValue:&{MinValue:&0 MaxValue:&100.5 MinRaw:<nil> MaxRaw:&4000} Fixed:&-3 "
    "Mod:&1e-07 Range:&{Method:invalid MinValue:<nil> MaxValue:&-0.0001 Conditions:&["
    "{Mode:rate Condition:greater MinValue:<nil> MaxValue:<nil> Value:&2.5e+21 DefaultCondition:true "
    "InvalidType:too fast} "
    "{Mode: Condition: MinValue:<nil> MaxValue:<nil> Value:<nil> DefaultCondition:false InvalidType:}] "
    "Active:fixed FixedValue:&NaN InvalidAction:save}} Value:0.1} "
    "{Tag:{ID:nan Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:NaN} "
    "{Tag:{ID:inf Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:+Inf} "
    "{Tag:{ID:-inf32 Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:-Inf} "
    "{Tag:{ID:f32 Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:0.1} "
    "{Tag:{ID:big Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:1e+21} "
    "{Tag:{ID:below Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:123456789012345680} "
    "{Tag:{ID:small Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:1.25e-05} "
    "{Tag:{ID:zero Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:-0} "
    "{Tag:{ID:i64 Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:-9223372036854775808} "
    "{Tag:{ID:u64 Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:18446744073709551615} "
    "{Tag:{ID:i32 Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:-7} "
    "{Tag:{ID:u8 Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:200} "
    "{Tag:{ID:text Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:say \"hi\"\n\t<b>&\\ 温度} "
    "{Tag:{ID:bad utf8 Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:\xff\x01} "
    "{Tag:{ID:empty Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:} "
    "{Tag:{ID:null Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:<nil>} "
    "{Tag:{ID:on Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:true} "
    "{Tag:{ID:bytes Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:[0 7 255]} "
    "{Tag:{ID:time Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:2024-05-06T10:11:12.34Z} "
    "{Tag:{ID:list Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:[1 a b <nil>]} "
    "{Tag:{ID:map Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:map[e:[] k:2.5]} "
    "{Tag:{ID:ref Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:&9} "
    "{Tag:{ID:named Name:温度 \"t\" TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:1} "
    "{Tag:{ID:fixed only Name: TagValue:<nil> Fixed:&2 Mod:<nil> Range:<nil>} Value:1}] "
    "UnixTime:-1 FieldTypes:map[a:int b c:]}";

TEST(SampleLine, PointTextWithFieldNames) {
  EXPECT_EQ(FormatPoint(OddPoint()), kOddPointText);
  // The angle brackets show that the formatter puts the same text in place and adds nothing around
  // it.
  EXPECT_EQ(fmt::format("<{}>", PointText{OddPoint()}), "<" + std::string(kOddPointText) + ">");

  entity::Point bare;
  EXPECT_EQ(FormatPoint(bare), "{Table: ID: CID: Fields:[] UnixTime:0 FieldTypes:map[]}");
}

// The record of a sample that was sent, as the table job writes it.
std::string SentRecord(const logger::Handler& handler, const entity::Point& point) {
  // The table name is fixed to "t1" rather than read from the point. The device ID appears twice
  // in the message, once here and once inside the point text.
  const std::string message = fmt::format("设备表={},设备={},发送数据:{},成功", "t1", point.ID, PointText{point});
  std::string out;
  // The fixed time makes the whole line predictable, and the two empty members leave only time,
  // level and message in it.
  handler.Format(out, logger::Record{logger::RecordLevel::kInfo, At(123'000'000), message, {}, {}});
  return out;
}

TEST(SampleLine, SentRecordInBothForms) {
  auto output = std::make_shared<NoOutput>();
  auto threshold = std::make_shared<const logger::Threshold>(0);
  const entity::Point point = OddPoint();
  std::string escaped_json, escaped_text;  // the point text as each form escapes it
  // Going byte by byte is enough: the bytes of a multi-byte UTF-8 character match none of the
  // cases and are copied unchanged, as are `<`, `>` and `&`, which the JSON form must not escape.
  for (std::size_t i = 0; i < kOddPointText.size(); ++i) {
    const char c = kOddPointText[i];
    switch (c) {
      case '"': escaped_json += "\\\""; escaped_text += "\\\""; break;
      case '\\': escaped_json += "\\\\"; escaped_text += "\\\\"; break;
      case '\n': escaped_json += "\\n"; escaped_text += "\\n"; break;
      case '\t': escaped_json += "\\t"; escaped_text += "\\t"; break;
      case '\x01': escaped_json += "\\u0001"; escaped_text += "\\x01"; break;
      // 0xff can't occur in valid UTF-8. The JSON form puts the replacement character in its place
      // and so loses the byte, while the key=value form keeps its value as `\xff`.
      case '\xff': escaped_json += "\\ufffd"; escaped_text += "\\xff"; break;
      default: escaped_json += c; escaped_text += c;
    }
  }
  EXPECT_EQ(SentRecord(*logger::NewJsonHandler(output, threshold), point),
            R"({"time":"2024-05-06T10:11:12.123Z","level":"INFO","msg":"设备表=t1,设备=dev \"A\",发送数据:)" +
                escaped_json + R"(,成功"})" + "\n");
  EXPECT_EQ(SentRecord(*logger::NewTextHandler(output, threshold), point),
            R"(time=2024-05-06T10:11:12.123Z level=INFO msg="设备表=t1,设备=dev \"A\",发送数据:)" + escaped_text +
                R"(,成功")" + "\n");

  // An ordinary sample, with nothing to escape inside the message, still gets its message quoted
  // in the key=value form.
  entity::Point plain;
  plain.Table = "t1";
  plain.ID = "A";
  plain.Fields = std::vector<entity::Field>{{TagNamed("temp"), Value(1.5)}};
  plain.UnixTime = 1700000000000;
  EXPECT_EQ(SentRecord(*logger::NewTextHandler(output, threshold), plain),
            "time=2024-05-06T10:11:12.123Z level=INFO msg=\"设备表=t1,设备=A,发送数据:{Table:t1 ID:A CID: "
            "Fields:[{Tag:{ID:temp Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} Value:1.5}] "
            "UnixTime:1700000000000 FieldTypes:map[]},成功\"\n");
}

}  // namespace
}  // namespace rowcast::models
