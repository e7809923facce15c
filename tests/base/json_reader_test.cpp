/*
 * Decodes short JSON texts into one sample record and checks either the fields it ends up with or
 * the exact error text. Decode reaches the fields through the BindJson overloads below, which pair
 * each key with a member. Most tests go through Read, which expects success, or ErrorOf, which
 * keeps only the message; those that need the record after a failure call Decode themselves. The
 * last test leaves records aside and takes a parsed document through Parse and ToValue.
 */
#include "sdk/base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace rowcast::json {
namespace {

struct Inner {
  std::int64_t n = 0;
};

// One member for each kind of value the reader is tested on. The defaults of name and maybe are
// deliberately not empty, so a test can tell a field that null left alone (still "unchanged") from
// one that null cleared (1.0 becomes absent).
struct Record {
  std::string name = "unchanged";
  bool flag = false;
  std::int32_t small = 0;
  double ratio = 0;
  std::optional<double> maybe = 1.0;
  std::vector<Inner> items;
  std::map<std::string, std::string, std::less<>> labels;
  rowcast::Value any;
  Bytes body;
  Inner inner;
};

void BindJson(ObjectReader& r, Inner& v) { r.Field("n", v.n); }

// Nested types are reached through the same call: items and inner lead to the overload for Inner.
// The key given here is also the name that error texts show, as in Record.inner.
void BindJson(ObjectReader& r, Record& v) {
  r.Field("name", v.name);
  r.Field("flag", v.flag);
  r.Field("small", v.small);
  r.Field("ratio", v.ratio);
  r.Field("maybe", v.maybe);
  r.Field("items", v.items);
  r.Field("labels", v.labels);
  r.Field("any", v.any);
  r.Field("body", v.body);
  r.Field("inner", v.inner);
}

// A failed decode marks the test as failed but still returns the record. The streamed s.error() is
// evaluated only on failure, so it is not touched on a good result.
Record Read(std::string_view text) {
  Record r;
  Status s = Decode(text, "Record", r);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return r;
}

// Success gives the empty string, so comparing with "" tells whether the text was accepted at all.
std::string ErrorOf(std::string_view text) {
  Record r;
  Status s = Decode(text, "Record", r);
  return s ? "" : s.error().text();
}

// A list is sized for its items before they are read, whatever the text
// around and inside them holds; the values read are those of the text.
TEST(JsonReaderTest, ListsAreSizedForTheirItemsBeforeTheyAreRead) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t items;
  };
  std::string many = R"({"items":[)";
  // The first record has no comma before it, so the text runs {"n":0},{"n":1} up to {"n":999}.
  for (int i = 0; i < 1000; ++i) many += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
  many += "]}";
  const Case cases[] = {
      {"a thousand records", many, 1000},
      {"brackets, commas and quotes inside strings",
       R"({"name":"[a,b]\"[","items":[{"n":1,"x":"],[,"},{"n":2,"y":[[1,2],[3]]}],"any":["[",","]})", 2},
      {"other arrays before it, nested and empty",
       R"({"unknown":[[],[1,[2,3]],{}],"any":[1,2,3],"items":[ {"n":1} , {"n":2} , {"n":3} ]})", 3},
      {"an empty list", R"({"items":[]})", 0},
  };
  for (const Case& c : cases) {
    Record r = Read(c.text);
    ASSERT_EQ(r.items.size(), c.items) << c.name;
    // Capacity equal to the size shows that the list was sized once. Growth by doubling would end
    // at 1024 for the thousand records and at 4 for three.
    EXPECT_EQ(r.items.capacity(), c.items) << c.name;
    // The generated list counts from 0 and the short ones from 1, hence the added 1. The empty
    // list never enters the loop.
    for (std::size_t i = 0; i < r.items.size(); ++i) EXPECT_EQ(r.items[i].n, static_cast<std::int64_t>(i) + (c.items < 1000 && c.items > 0 ? 1 : 0));
  }
  EXPECT_NE(ErrorOf(R"({"items":[,,,,]})"), "");
}

TEST(JsonReaderTest, BindsKeysWithoutRegardToCaseAndIgnoresUnknownKeys) {
  Record r = Read(R"({"NAME":"a","Flag":true,"sMaLl":-7,"ratio":1,"unknown":{"deep":[1]},"inner":{"N":3}})");
  EXPECT_EQ(r.name, "a");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.small, -7);
  EXPECT_EQ(r.ratio, 1.0);
  EXPECT_EQ(r.inner.n, 3);
  // When a key occurs twice the later one wins, even if the two differ only in letter case.
  EXPECT_EQ(Read(R"({"Name":"first","name":"second"})").name, "second");
  EXPECT_EQ(Read(R"({"name":"first","NAME":"second"})").name, "second");
}

TEST(JsonReaderTest, NullLeavesValuesAndMakesOptionalsAbsent) {
  Record r = Read(R"({"name":null,"maybe":null,"items":null,"any":null,"inner":null})");
  EXPECT_EQ(r.name, "unchanged");
  EXPECT_FALSE(r.maybe.has_value());
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.any.is_null());
  // A null in place of the whole document is accepted too and changes nothing.
  EXPECT_EQ(Read("null").name, "unchanged");
}

TEST(JsonReaderTest, ListsMapsBytesAndAnyValues) {
  Record r = Read(
      R"({"items":[{"n":1},{"n":2}],"labels":{"b":"2","a":"1"},"body":"AQID","any":{"z":[1,"x",true,null],"a":2.5}})");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].n, 2);
  EXPECT_EQ(r.labels, (std::map<std::string, std::string, std::less<>>{{"a", "1"}, {"b", "2"}}));
  // AQID is the base64 text of the bytes 1, 2, 3.
  EXPECT_EQ(r.body, (Bytes{1, 2, 3}));
  // Numbers without a declared type are read as doubles, so the 1 in the list must equal 1.0.
  EXPECT_EQ(r.any, rowcast::Value(Map{
                       {"a", rowcast::Value(2.5)},
                       {"z", rowcast::Value(List{rowcast::Value(1.0), rowcast::Value("x"), rowcast::Value(true),
                                                 rowcast::Value()})},
                   }));
  // 2^64-1 has no exact double; the nearest one is 2^64, which ends in 616 instead of 615.
  EXPECT_EQ(Read(R"({"any":18446744073709551615})").any, rowcast::Value(18446744073709551616.0));
  EXPECT_EQ(Read(R"({"any":-3})").any, rowcast::Value(-3.0));
}

TEST(JsonReaderTest, WrongKindsNameTheFieldAndTheRestIsStillRead) {
  // An int32 field takes only integer notation in range: 1.0 and 1e2 fail although their values
  // are whole, and 2147483648 is one past the maximum. The path in the error includes map keys
  // (labels.a) but no list index (items.n). In the last case the control character is the twelfth
  // byte, hence column 12.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field Record.name of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Record.flag of type bool"},
      {R"({"small":1.0})", "json: cannot unmarshal number into field Record.small of type int32"},
      {R"({"small":1e2})", "json: cannot unmarshal number into field Record.small of type int32"},
      {R"({"small":2147483648})", "json: cannot unmarshal number into field Record.small of type int32"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into field Record.ratio of type float64"},
      {R"({"items":[{"n":"x"}]})", "json: cannot unmarshal string into field Record.items.n of type int64"},
      {R"({"labels":{"a":1}})", "json: cannot unmarshal number into field Record.labels.a of type string"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field Record.inner of type object"},
      {R"({"body":"AQI"})", "illegal base64 data at input byte 3"},
      {R"({"body":"A=QI"})", "illegal base64 data at input byte 1"},
      {R"("text")", "json: cannot unmarshal string into value of type Record"},
      {R"({"small":1e400})", "number overflow"},
      // Nothing of the document is quoted: a password may stand where the parser fails.
      {"{\"name\":\"pw\x01\"}",
       "parse error at line 1, column 12: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.json), c.error) << c.json;

  Record r;
  // Both flag and small are of the wrong kind; only the first is reported, while name and ratio
  // around them are still stored.
  Status s = Decode(R"({"flag":"no","name":"kept","small":"x","ratio":2})", "Record", r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "json: cannot unmarshal string into field Record.flag of type bool");  // the first
  EXPECT_EQ(r.name, "kept");
  EXPECT_EQ(r.ratio, 2.0);

  // A value of the wrong kind is passed over whole; what follows it is read.
  Record after;
  s = Decode(R"({"inner":[{"n":5},[[]]],"items":[{"n":1},"x",{"n":{"k":[]}},{"n":2}],"name":"after"})", "Record", after);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "json: cannot unmarshal array into field Record.inner of type object");
  // The 5 sits in an object inside the rejected array, so it must not reach inner.
  EXPECT_EQ(after.inner.n, 0);
  // Items that fail to decode still take their place, so the list has four entries and the last
  // good one stays at index 3.
  ASSERT_EQ(after.items.size(), 4u);
  EXPECT_EQ(after.items[3].n, 2);
  EXPECT_EQ(after.name, "after");
}

TEST(JsonReaderTest, ASyntaxErrorLeavesTheRecordUntouched) {
  // The document is read as it is parsed; a fault near its end must not
  // leave the fields before it half applied.
  Record r;
  r.items.push_back(Inner{7});
  // The fault is the cut-off literal tru, after name and items are complete. Unlike a value of the
  // wrong kind, which leaves the other fields filled in, a syntax error stores nothing.
  Status s = Decode(R"({"name":"new","items":[{"n":1}],"flag":tru})", "Record", r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(r.name, "unchanged");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].n, 7);
}

TEST(JsonReaderTest, InvalidUtf8IsReadAsReplacementCharacters) {
  // Each of the two bad bytes becomes its own U+FFFD (EF BF BD). The literals are split before the
  // b because it would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(Read("{\"name\":\"a\xff\xfe" "b\"}").name, "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

TEST(JsonReaderTest, AnyValuesNestAThousandLevelsAtMost) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(ToValue(Parse(ok).value()).has_value());
  std::string deep = std::string(1002, '[') + std::string(1002, ']');
  // Parse accepts both depths, as value() is taken from each; the limit is applied by ToValue. The
  // test fixes 1000 as allowed and 1002 as refused, and leaves 1001 open.
  auto v = ToValue(Parse(deep).value());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "json: exceeded max depth");
}

}  // namespace
}  // namespace rowcast::json
