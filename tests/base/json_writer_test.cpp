/*
 * Encodes values to JSON and compares the output byte for byte. Whole Value trees go through
 * ToJson, which can fail, while tests of options or of comma placement drive a JsonWriter
 * directly, which appends to a string the test owns. Number forms, string escapes and key order
 * are all fixed here, so a change to any of them shows up as a changed text.
 */
#include "sdk/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rowcast {
namespace {

// On failure this reports the error and returns an empty text, so the caller's comparison fails as
// well instead of reading a missing value.
std::string Json(const Value& v) {
  auto out = ToJson(v);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out.value_or("");
}

// Plain notation holds from 1e-6 up to but not including 1e21. So 1e20 is written with all its
// zeros, while 123456789e13, which is 1.23456789e+21, takes an exponent. Positive exponents carry
// a plus sign, and exponents are not padded with zeros.
TEST(JsonWriterTest, DoublesUseShortestFormWithExponentOnlyAtTheEdges) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {66.66666666666667, "66.66666666666667"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e13, "1.23456789e+21"},
      {-2.5e-7, "-2.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.v), c.want) << c.v;
}

TEST(JsonWriterTest, Float32UsesItsOwnShortestForm) {
  // The float must be formatted as a float: widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  EXPECT_EQ(Json(0.1f), "0.1");
  EXPECT_EQ(Json(1e-7f), "1e-7");
  EXPECT_EQ(Json(16777216.0f), "16777216");
}

TEST(JsonWriterTest, NonFiniteNumbersFailTheWholeEncoding) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number stands second, after one that can be written, so the check covers a failure
    // in the middle of a list.
    auto out = ToJson(Value(List{Value(1.0), Value(v)}));
    EXPECT_FALSE(out.has_value());
  }
  EXPECT_EQ(ToJson(Value(std::nan(""))).error().text(), "json: unsupported value: NaN");
}

TEST(JsonWriterTest, StringsEscapeTheCharactersPeersRelyOn) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"温度", "\"温度\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xE6\xB8", R"("cut\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(Value(c.in)), c.want) << c.in;
    // Keys follow the same rules.
    Map m;
    m[c.in] = Value(1L);
    EXPECT_EQ(Json(Value(m)), "{" + std::string(c.want) + ":1}") << c.in;
  }
}

TEST(JsonWriterTest, AnEscapeIsFoundAtEveryPlaceInALongText) {
  // Long texts are scanned sixteen bytes at a time: each escape at each
  // offset of two such pieces and of the tail, with and without the html
  // escapes.
  struct Case {
    std::string in;
    const char* html;
    const char* plain;
  } cases[] = {
      {"\"", R"(\")", R"(\")"},          {"\\", R"(\\)", R"(\\)"},   {"\n", R"(\n)", R"(\n)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"}, {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"<", R"(\u003c)", "<"},             {">", R"(\u003e)", ">"},         {"&", R"(\u0026)", "&"},
      {"温", "温", "温"},                   {"\xff", R"(\ufffd)", R"(\ufffd)"},
      {"\xE2\x80\xA8", R"(\u2028)", R"(\u2028)"},
      {" ", " ", " "},                      {"\x7f", "\x7f", "\x7f"},        {"~", "~", "~"},
  };
  // 45 bytes are two pieces of sixteen and a tail of thirteen. The three-byte characters also get
  // to straddle a border: inserted at 15, one occupies bytes 15 to 17.
  const std::string filler(45, 'a');
  for (const auto& c : cases) {
    // The upper bound is included so that the escape is also tried as the very last character.
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      const std::string in = filler.substr(0, at) + c.in + filler.substr(at);
      const std::string head = "\"" + filler.substr(0, at);
      const std::string tail = filler.substr(at) + "\"";
      std::string html, plain;
      JsonWriter(html, {.escape_html = true}).String(in);
      JsonWriter(plain, {.escape_html = false}).String(in);
      EXPECT_EQ(html, head + c.html + tail) << at;
      EXPECT_EQ(plain, head + c.plain + tail) << at;
    }
  }
}

TEST(JsonWriterTest, HtmlEscapingCanBeTurnedOff) {
  std::string out;
  JsonWriter w(out, {.escape_html = false});
  // The option governs only <, > and &; U+2028 is escaped either way.
  w.String("<a&b>\xE2\x80\xA8");
  EXPECT_EQ(out, R"("<a&b>\u2028")");
}

TEST(JsonWriterTest, ContainersBytesAndIntegersKeepTheirKinds) {
  // Keys are inserted out of order and expected in byte order: Z before a, and é last because its
  // first byte is 0xC3. The largest unsigned 64-bit integer must keep every digit, which a detour
  // through double would lose.
  Map m;
  m["b"] = Value(std::uint64_t{18446744073709551615ULL});
  m["a"] = Value(std::int8_t{-5});
  m["Z"] = Value(Bytes{0x00, 0xff, 0x10, 0x20});
  m["c"] = Value(List{Value(), Value(true), Value("x")});
  m["\xc3\xa9"] = Value(Bytes{'a'});
  EXPECT_EQ(Json(Value(m)),
            R"({"Z":"AP8QIA==","a":-5,"b":18446744073709551615,"c":[null,true,"x"],"é":"YQ=="})");
  // A reference is written as the value it refers to, with no trace of the indirection.
  EXPECT_EQ(Json(Value::MakeRef(Value(5L))), "5");
}

TEST(JsonWriterTest, WritesCommasAndKeysInsideNestedObjects) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("id");
  w.String("d1");
  w.Key("fields");
  w.BeginObject();
  // Closing the empty object must leave the outer one expecting a comma, or "list" would follow
  // "fields" without one.
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.Key("x");
  // An empty optional writes null rather than dropping the key, which is already in the output by
  // then.
  w.Optional(std::optional<double>());
  w.EndObject();
  w.EndArray();
  w.Key("n");
  w.Optional(std::optional<std::int32_t>(3));
  w.EndObject();
  EXPECT_EQ(out, R"({"id":"d1","fields":{},"list":[1,{"x":null}],"n":3})");
  EXPECT_TRUE(w.ok());
}

}  // namespace
}  // namespace rowcast
