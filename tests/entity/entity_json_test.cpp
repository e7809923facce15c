/*
 * Pins the exact JSON text that the entity records are written as, and what is read back from such
 * text. The writing tests fill a record, encode it and compare the whole string, so key order,
 * nulls, escapes and number forms are all part of the contract. The reading tests go the other
 * way, from text to records or to an exact error message. One tag fixture and its expected text
 * serve both directions. The later tests compare the number form inside a record with that of a
 * lone value, and check the ordered field map the records use.
 */
#include "sdk/entity/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace rowcast::entity {
namespace {

// A failed encoding is recorded here with its error text, and the caller then goes on with an
// empty string, so its own comparison fails too. EXPECT is needed rather than ASSERT because
// ASSERT returns without a value, which a function returning a string cannot do.
template <class T>
std::string Json(const T& record) {
  auto out = ToJson(record);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out.value_or("");
}

// Leaves the rest of the tag at its defaults, so the expected texts show an empty name and four
// nulls.
Tag TagWithId(std::string id) {
  Tag tag;
  tag.ID = std::move(id);
  return tag;
}

// Sets each of the tag's six members but leaves the range's MinValue, MaxValue and FixedValue
// unset, so one fixture covers nested records with both present and absent parts. Any change here
// must be made in kFullTagJson as well.
Tag FullTag() {
  Tag tag;
  tag.ID = "t1";
  tag.Name = "温度";
  tag.TagValue = TagValue{100, 0.5, 4, 20};
  tag.Fixed = 2;
  tag.Mod = 0.1;
  Range range;
  range.Method = RangeMethodValid;
  range.Conditions = std::vector<RangeCondition>{
      RangeCondition{ConditionModeRate, ConditionRange, -5, 5, std::nullopt, true, ""}};
  range.Active = ActiveBoundary;
  range.InvalidAction = InvalidActionSave;
  tag.Range = range;
  return tag;
}

// Adjacent literals join into one string without line breaks. It serves as the expected output and
// also as the input of the read-back test, so it has to stay in the writer's key order and
// spacing.
constexpr const char* kFullTagJson =
    R"({"id":"t1","name":"温度","tagValue":{"minValue":100,"maxValue":0.5,"minRaw":4,"maxRaw":20},"fixed":2,)"
    R"("mod":0.1,"range":{"method":"valid","minValue":null,"maxValue":null,"conditions":[{"mode":"rate",)"
    R"("condition":"range","minValue":-5,"maxValue":5,"value":null,"defaultCondition":true,"invalidType":""}],)"
    R"("active":"boundary","fixedValue":null,"invalidAction":"save"}})";

// Absent optionals keep their key and are written as null, while an unset plain string such as
// name is written as an empty string.
TEST(EntityJsonTest, TagWritesAllSixKeysWithNullForAbsent) {
  Tag tag;
  tag.ID = "t1";
  EXPECT_EQ(Json(tag), R"({"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null})");
  EXPECT_EQ(Json(FullTag()), kFullTagJson);
}

TEST(EntityJsonTest, EmptyListIsNotAnAbsentList) {
  Range range;
  EXPECT_EQ(Json(range),
            R"({"method":"","minValue":null,"maxValue":null,"conditions":null,"active":"","fixedValue":null,)"
            R"("invalidAction":""})");
  // emplace() makes the optional hold an empty vector, which turns null into [] while the other
  // keys stay as they were.
  range.Conditions.emplace();
  EXPECT_EQ(Json(range),
            R"({"method":"","minValue":null,"maxValue":null,"conditions":[],"active":"","fixedValue":null,)"
            R"("invalidAction":""})");
}

TEST(EntityJsonTest, WarnTagIsFlatWhileFieldNestsTheTag) {
  WarnTag warn_tag;
  warn_tag.ID = "t1";
  warn_tag.Value = 1.5;
  EXPECT_EQ(Json(warn_tag),
            R"({"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,"value":1.5})");
  Field field{TagWithId("t1"), rowcast::Value(1.5)};
  EXPECT_EQ(Json(field),
            R"({"tag":{"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null},"value":1.5})");
}

TEST(EntityJsonTest, WritePointListsFieldsInByteOrderAndNullFieldTypes) {
  WritePoint wp;
  wp.ID = "d1";
  wp.Source = "device";
  wp.UnixTime = 1700000000123;
  // Added in an order that is not byte order; "B" sorts before "a".
  wp.Fields.Set("t2__invalid__type", "超限");
  // Bytes decide the order: "B" (0x42) comes before "a" (0x61), "t10" before "t2" because '1' is
  // less than '2', and "t2" before "t2__invalid" because a prefix sorts first. Setting "a" twice
  // leaves one entry with the later value.
  wp.Fields.Set("t2", 0.1);
  wp.Fields.Set("t2__invalid", 120.5);
  wp.Fields.Set("a", std::string("x"));
  wp.Fields.Set("B", 1e21);
  wp.Fields.Set("t10", 66.66666666666667);
  wp.Fields.Set("a", std::string("replaced"));
  EXPECT_EQ(Json(wp),
            R"({"id":"d1","cid":"","source":"device","fields":{"B":1e+21,"a":"replaced","t10":66.66666666666667,)"
            R"("t2":0.1,"t2__invalid":120.5,"t2__invalid__type":"超限"},"time":1700000000123,"fieldTypes":null})");
  wp.FieldTypes = TextMap{{"t2", "float"}, {"a", "string"}};
  // Only the tail from the time key on is compared, as the fields were checked above. Without that
  // key, find would return npos and substr would throw.
  EXPECT_EQ(Json(wp).substr(Json(wp).find("\"time\"")),
            R"("time":1700000000123,"fieldTypes":{"a":"string","t2":"float"}})");
}

TEST(EntityJsonTest, TextIsEscapedForPeers) {
  WritePoint wp;
  wp.ID = "<d&1>";
  wp.CID = std::string("a\xe2\x80\xa8" "b\xff" "c\n\"");
  wp.Fields.Set("k<", rowcast::Value("\xe2\x80\xa9"));
  EXPECT_EQ(Json(wp),
            R"({"id":"\u003cd\u00261\u003e","cid":"a\u2028b\ufffdc\n\"","source":"",)"
            R"("fields":{"k\u003c":"\u2029"},"time":0,"fieldTypes":null})");
}

TEST(EntityJsonTest, NonFiniteNumberFailsTheWholeEncoding) {
  WritePoint wp;
  wp.ID = "d1";
  wp.Fields.Set("ok", 1.0);
  wp.Fields.Set("bad", std::numeric_limits<double>::quiet_NaN());
  auto out = ToJson(wp);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "json: unsupported value: NaN");

  // A failed append must leave the caller's buffer as it was. The infinite mod comes after id,
  // name, tagValue and fixed in key order, so text for those keys must not stay behind; the next
  // append then continues directly after "previous".
  std::string buffer = "previous";
  Tag tag;
  tag.Mod = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(AppendJson(buffer, tag).has_value());
  EXPECT_EQ(buffer, "previous");
  EXPECT_TRUE(AppendJson(buffer, Table{"t"}).has_value());
  EXPECT_EQ(buffer, R"(previous{"id":"t"})");
}

TEST(EntityJsonTest, AlarmRecordsAsPublished) {
  WarnSend send;
  send.ID = "w1";
  send.Table = Table{"t1"};
  send.TableData = TableData{"", "d1", std::nullopt};
  send.Level = "high";
  // An empty list that is present, so fields is [] here, whereas the default Warn further down
  // gives null.
  send.Fields = std::vector<WarnTag>{};
  send.WarningType = std::vector<std::string>{"超限"};
  send.Processed = "no";
  send.Time = "2024-03-01T08:30:00+08:00";
  send.Alert = true;
  EXPECT_EQ(Json(send),
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"high",)"
            R"("ruleid":"","fields":[],"type":["超限"],"processed":"no","time":"2024-03-01T08:30:00+08:00",)"
            R"("alert":true,"status":"","handle":false,"desc":""})");

  WarnRecoverySend recovery;
  recovery.ID = std::vector<std::string>{"w1", "w2"};
  recovery.Data.Time = "2024-03-01T08:30:00Z";
  EXPECT_EQ(Json(recovery),
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-03-01T08:30:00Z","recoveryFields":null}})");

  Warn warn;
  warn.TableDataId = "d1";
  EXPECT_EQ(Json(warn),
            R"({"id":"","tableId":"","tableDataId":"d1","level":"","ruleid":"","fields":null,"type":null,)"
            R"("processed":"","time":null,"alert":false,"status":"","handle":false,"desc":""})");
  EXPECT_EQ(Json(WarnRecovery{}), R"({"id":null,"data":{"recoveryTime":null,"recoveryFields":null}})");
}

TEST(EntityJsonTest, RequestAndReplyRecords) {
  EXPECT_EQ(Json(GrpcResult{200, "", rowcast::Value()}), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(Json(GrpcResult{400, "a<b", rowcast::Value()}), R"({"code":400,"error":"a\u003cb","result":null})");
  EXPECT_EQ(Json(GrpcResult{200, "", rowcast::Value("schema")}), R"({"code":200,"error":"","result":"schema"})");
  // Bytes are written as base64: 01 02 03 splits into the six-bit values 0, 16, 8 and 3, giving
  // AQID, and the single ff left over gives /w with two padding signs.
  EXPECT_EQ(Json(Command{"t1", "d1", "s1", Bytes{1, 2, 3, 0xff}}),
            R"({"table":"t1","id":"d1","serialNo":"s1","command":"AQID/w=="})");
  EXPECT_EQ(Json(BatchCommand{"t1", std::vector<std::string>{}, "s1", Bytes{}}),
            R"({"table":"t1","ids":[],"serialNo":"s1","command":""})");
  // The map is given as z, a and written as a, z; the double 1.0 is written without a fraction.
  Event event{"t1", "d1", "e1", 5, rowcast::Value(Map{{"z", rowcast::Value(1.0)}, {"a", rowcast::Value(true)}})};
  EXPECT_EQ(Json(event), R"({"table":"t1","id":"d1","eventId":"e1","time":5,"data":{"a":true,"z":1}})");
  EXPECT_EQ(Json(Log{"s1", "ok", 7, "done"}), R"({"serialNo":"s1","status":"ok","time":7,"desc":"done"})");
  EXPECT_EQ(Json(TableData{"t1", "d1", Map{{"k", rowcast::Value(std::int64_t{3})}}}),
            R"({"table":"t1","id":"d1","data":{"k":3}})");
  EXPECT_EQ(Json(Point{"t1", "d1", "", std::vector<Field>{Field{TagWithId("x"), rowcast::Value(2.5f)}}, 9, std::nullopt}),
            R"({"table":"t1","id":"d1","cid":"","fields":[{"tag":{"id":"x","name":"","tagValue":null,"fixed":null,)"
            R"("mod":null,"range":null},"value":2.5}],"time":9,"fieldTypes":null})");
}

TEST(EntityJsonTest, EnumerationsCompareExactly) {
  EXPECT_EQ(RangeMethod("valid"), RangeMethodValid);
  EXPECT_NE(RangeMethod("Valid"), RangeMethodValid);
  EXPECT_NE(Active("FIXED"), ActiveFixed);
  // An enumeration holds whatever text it was given, so an unknown value is not rejected on
  // construction.
  EXPECT_EQ(Active("anything").str(), "anything");  // kept, matches nothing
  EXPECT_NE(Condition("Range"), ConditionRange);
  EXPECT_NE(ConditionMode(" rate"), ConditionModeRate);
}

TEST(EntityJsonTest, ParseInstanceMatchesKeysWithoutCaseAndIgnoresUnknownKeys) {
  auto inst = ParseInstance(
      R"({"ID":"i1","DEBUG":true,"GroupID":"g2","extra":{"x":[1,2]},"tables":[{"id":"t1","DEVICES":[{"Id":"d1"},)"
      R"({"id":"d2","name":"n"}],"sql":"select 1"},{"id":"t2"}]})");
  ASSERT_TRUE(inst.has_value()) << inst.error().text();
  EXPECT_EQ(inst->ID, "i1");
  EXPECT_EQ(inst->Debug, true);
  EXPECT_EQ(inst->GroupId, "g2");
  ASSERT_TRUE(inst->Tables.has_value());
  ASSERT_EQ(inst->Tables->size(), 2u);
  // The unknown keys name and sql are skipped inside nested objects too. A table without a devices
  // key gets no list at all, which differs from an empty one.
  EXPECT_EQ((*inst->Tables)[0], (InstanceTable{"t1", std::vector<Device>{{"d1"}, {"d2"}}}));
  EXPECT_EQ((*inst->Tables)[1], (InstanceTable{"t2", std::nullopt}));
}

// A null and a missing key both leave the flag unset, so a reader can tell them from an explicit
// false.
TEST(EntityJsonTest, ParseInstanceDebugIsOptional) {
  struct Case {
    const char* json;
    std::optional<bool> debug;
  } cases[] = {
      {R"({"debug":false})", false},
      {R"({"debug":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"Debug":true,"debug":false})", false},  // the later key wins
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInstance(c.json).value().Debug, c.debug) << c.json;
}

// The path in a message joins the keys with dots and carries no array index, as in
// Instance.tables.devices.id. A mismatch at the top level names the type alone. Malformed text
// gives the parser's own message with its position: "not json" fails at column 2, where 'o' cannot
// continue null.
TEST(EntityJsonTest, ParseInstanceFailures) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"debug":"yes"})", "json: cannot unmarshal string into field Instance.debug of type bool"},
      {R"({"tables":[{"devices":[{"id":7}]}]})",
       "json: cannot unmarshal number into field Instance.tables.devices.id of type string"},
      {R"({"tables":{}})", "json: cannot unmarshal object into field Instance.tables of type array"},
      {R"([1])", "json: cannot unmarshal array into value of type Instance"},
      {"not json", "parse error at line 1, column 2: syntax error while parsing value - invalid literal"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    auto got = ParseInstance(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(EntityJsonTest, TagAndPointReadBackFromTheirJson) {
  auto tag = ParseTag(kFullTagJson);
  ASSERT_TRUE(tag.has_value()) << tag.error().text();
  EXPECT_EQ(*tag, FullTag());
  EXPECT_EQ(Json(*tag), kFullTagJson);

  // Covers keys in other cases, a missing cid and a third field without a value, which reads as
  // null.
  auto point = ParsePoint(
      R"({"Table":"t1","id":"d1","fields":[{"tag":{"id":"x","FIXED":1},"value":12},{"tag":{"id":"y"},"value":"on"},)"
      R"({"tag":{"id":"z"}}],"time":1700000000000,"fieldTypes":{"x":"float"}})");
  ASSERT_TRUE(point.has_value()) << point.error().text();
  EXPECT_EQ(point->Table, "t1");
  ASSERT_EQ(point->Fields->size(), 3u);
  EXPECT_EQ((*point->Fields)[0].Tag.Fixed, 1);
  EXPECT_EQ((*point->Fields)[0].Value, rowcast::Value(12.0));  // numbers read as double
  EXPECT_EQ((*point->Fields)[1].Value, rowcast::Value("on"));
  EXPECT_TRUE((*point->Fields)[2].Value.is_null());
  EXPECT_EQ(point->UnixTime, 1700000000000);
  EXPECT_EQ(point->FieldTypes, (TextMap{{"x", "float"}}));

  // A fraction is an error for an integer member; it is not cut down to 1.
  EXPECT_EQ(ParseTag(R"({"fixed":1.5})").error().text(),
            "json: cannot unmarshal number into field Tag.fixed of type int32");
}

TEST(EntityJsonTest, EmbeddingRecordReadsTagKeysAtItsTopLevel) {
  struct ConfiguredTag {
    Tag tag;
    std::string column;
  };
  ConfiguredTag out;
  json::ObjectReader reader;
  // Binding adds the tag's keys to the same reader that then gets column, so one object fills
  // both. The bindings must be in place before ReadObject, which writes through them into out.
  BindJson(reader, out.tag);
  reader.Field("column", out.column);
  auto doc = json::Parse(R"({"id":"t1","Column":"c1","mod":2})").value();
  ASSERT_TRUE(reader.ReadObject(doc, json::Path("Tag")).has_value());
  EXPECT_EQ(out.tag.ID, "t1");
  EXPECT_EQ(out.tag.Mod, 2.0);
  EXPECT_EQ(out.column, "c1");
}

}  // namespace
}  // namespace rowcast::entity

namespace rowcast::entity {
namespace {

// Published doubles take a fast path for short decimals; it must give the
// writer's bytes exactly, for short decimals and for arbitrary doubles alike.
TEST(EntityJsonTest, PublishedDoublesMatchTheWritersForm) {
  // The fixed seed makes each run check the same numbers, so a failure can be repeated.
  std::mt19937_64 rng(42);
  auto check = [](double v) {
    WritePoint wp;
    wp.Fields.Set("v", v);
    std::string got = ToJson(wp).value();
    std::string want = rowcast::ToJson(rowcast::Value(v)).value();
    // The text {"v": is five characters long, so start is the first character of the number, and
    // the number ends before the brace that closes fields.
    auto start = got.find("{\"v\":") + 5;
    ASSERT_EQ(got.substr(start, got.find("},\"time\"") - start), want) << v;
  };
  for (int i = 0; i < 20000; ++i) {
    static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    // The random shift varies the bit length, so small integers turn up as well as huge ones.
    // Dividing by a power of ten then gives short decimals, for example 12345 / 100 = 123.45. The
    // 11 below must match the number of scales.
    auto n = static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64)) * (rng() % 2 ? 1 : -1));
    check(n / kScale[rng() % 11]);
    // Any bit pattern may come up, including very small and very large magnitudes. NaN and
    // infinities are left out because encoding them fails and there would be no text to compare.
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) check(d);
  }
  // Picked edges: both zeros, neighbours on either side of 1e-6 and 1e21, and 2^53 + 1, which no
  // double holds and which rounds to 9007199254740992.
  for (double v : {0.0, -0.0, 1e-6, 9.99999e-7, 1e21, 999999999999999900000.0, 0.1, -0.875, 9007199254740993.0,
                   1480.0, -3.0, 123456.78901234, 0.00000125}) {
    check(v);
  }
}

}  // namespace
}  // namespace rowcast::entity

namespace rowcast::entity {
namespace {

TEST(FieldMapTest, KeepsKeysInByteOrderAndTheLastValueOfAKey) {
  // The repeated "b" is in the initializer list itself, so the constructor must keep the last
  // value just as Set does: five entries go in and four remain.
  FieldMap m{{"b", rowcast::Value(1.0)}, {"a", rowcast::Value(2.0)}, {"b", rowcast::Value(3.0)}};
  m.Set("B", rowcast::Value("upper"));
  m.Set("a__invalid", rowcast::Value(4.0));
  std::vector<std::string> keys;
  for (const auto& [key, value] : m) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a__invalid", "b"}));
  // Find gives a null pointer for a missing key, so this must stop the test before the pointer is
  // dereferenced.
  ASSERT_NE(m.Find("b"), nullptr);
  EXPECT_EQ(*m.Find("b"), rowcast::Value(3.0));
  EXPECT_EQ(m.Find("c"), nullptr);
  EXPECT_EQ(m.size(), 4u);
}

}  // namespace
}  // namespace rowcast::entity
