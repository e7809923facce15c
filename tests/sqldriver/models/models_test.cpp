#include "sqldriver/models/models.h"

#include <gtest/gtest.h>

#include "sqldriver/models/masking.h"
#include "sqldriver/models/text_form.h"
#include "sqldriver/sources/resolve.h"

namespace rowcast::models {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure it reports
// the error text and returns an empty Config, so the calling test goes on and must check sizes
// before indexing.
Config Decoded(std::string_view doc) {
  Result<Config> c = DecodeConfig(doc);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : Config{};
}

TEST(Decode, ReadsKeysWithoutRegardToCaseAndTheEmbeddedTagAtTopLevel) {
  // The keys mix cases ("ID", "DEVICE", "PORT", "Value") and include an unknown one, which must be
  // ignored. The tag's id, name and fixed sit beside columnName in the JSON, although the model
  // prints them inside a nested Tag.
  Config c = Decoded(R"({"ID":"i1","tables":[{"id":"t1","DEVICE":{"tags":[{"id":"temp","name":"温度","fixed":2,
      "columnName":"t","sourceValue":"1","targetValue":"on","Value":3}],"settings":{"driverName":"mysql",
      "PORT":3306,"interval":10,"value":{"a":1}}},"devices":[{"id":"d1","unknown":true}]}]})");
  EXPECT_EQ(c.ID, "i1");
  // Stops the test here if decoding failed, since Tables[0] below is an unchecked access.
  ASSERT_EQ(c.Tables.size(), 1u);
  const Tag& tag = c.Tables[0].DeviceConfig.Tags.at(0);
  EXPECT_EQ(tag.ID, "temp");
  EXPECT_EQ(tag.Name, "温度");
  EXPECT_EQ(tag.Fixed, 2);
  EXPECT_EQ(tag.ColumnName, "t");
  EXPECT_EQ(tag.TargetValue, "on");
  // The JSON number 3 is held as a double, so comparing with an integer Value would be a different
  // check.
  EXPECT_EQ(tag.Value, Value(3.0));
  EXPECT_EQ(c.Tables[0].DeviceConfig.Settings.Port, 3306);
  EXPECT_EQ(c.Tables[0].DeviceConfig.Settings.Interval, 10);
  EXPECT_EQ(c.Tables[0].Devices.at(0).Id, "d1");
}

TEST(Decode, FailsOnTextThatIsNotJsonAndOnValuesOfTheWrongKind) {
  EXPECT_FALSE(DecodeConfig("not json").has_value());
  // The string "3306" is not converted to a number, and the error must name the offending key so a
  // user can find it in a large document.
  Result<Config> wrong = DecodeConfig(R"({"tables":[{"device":{"settings":{"port":"3306"}}}]})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text().find("port"), std::string::npos) << wrong.error().text();
  EXPECT_FALSE(DecodeSettings(R"({"interval":"5"})").has_value());
}

// The mask is six stars whatever the password's length, and the rest of the text stays as it was.
// An empty password stays empty, and text without one comes back unchanged.
TEST(Masking, MaskDsnTextMasksEachSyntax) {
  // The hard rows are passwords containing delimiters. In "u:p;@/:)@tcp(h:1)/d" the password runs
  // to the @ before tcp, not to the first one. In "PWD={a;}}b}" the doubled brace is an escaped
  // one, so neither it nor the semicolon ends the value.
  const std::pair<std::string, std::string> cases[] = {
      {"u:p@tcp(h:1)/d?charset=utf8", "u:******@tcp(h:1)/d?charset=utf8"},
      {"u:p;@/:)@tcp(h:1)/d", "u:******@tcp(h:1)/d"},
      {"host=h port=1 user=u password=secret dbname=d", "host=h port=1 user=u password=****** dbname=d"},
      {"host=h password='a b\\' c' dbname=d", "host=h password=****** dbname=d"},
      {"server=h;port=1;user id=u;Password=pw;database=d", "server=h;port=1;user id=u;Password=******;database=d"},
      {"DRIVER={x};DBQ=f;UID=u;PWD={a;}}b};", "DRIVER={x};DBQ=f;UID=u;PWD=******;"},
      {"server=h;password=;database=d", "server=h;password=;database=d"},
      {"oracle://a%2Fb:p%40@h:1/s", "oracle://a%2Fb:******@h:1/s"},
      {"u:p@tcp(h:1)", "u:******@tcp(h:1)"},
      {"u:p/w@tcp(h:1)", "u:******@tcp(h:1)"},
      {"oracle://u:p/w@h:1/s", "oracle://u:******@h:1/s"},
      {"sqlserver://u:p@h:1?database=x", "sqlserver://u:******@h:1?database=x"},
      {"postgresql://h/d?user=u&password=p&sslmode=disable", "postgresql://h/d?user=u&password=******&sslmode=disable"},
      {"postgres://u:p@h/d?Password=q", "postgres://u:******@h/d?Password=******"},
      {"/data/plant.db", "/data/plant.db"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskDsnText(in), want) << in;
}

// Only the key decides: "x":"password" stays, while any casing of the key is masked. Empty strings
// and null stay visible, other kinds become the quoted mask. The list holding "}" inside a string
// shows that brackets within strings must not end the skipped value.
TEST(Masking, MaskDocumentMasksPasswordsAndNamesAtAnyDepthAndKeepsTheLayout) {
  const std::string doc = "{\"Password\" : \"top\", \"tables\":[{\"device\":{\"settings\":{\"password\":\"a\\\"b\","
                          "\"dataSourceName\":\"u:pw@tcp(h:1)/d\",\"x\":\"password\"}}}],\n \"pAsSwOrD\":\"\","
                          "\"n\":1}";
  EXPECT_EQ(MaskDocument(doc),
            "{\"Password\" : \"******\", \"tables\":[{\"device\":{\"settings\":{\"password\":\"******\","
            "\"dataSourceName\":\"u:******@tcp(h:1)/d\",\"x\":\"password\"}}}],\n \"pAsSwOrD\":\"\",\"n\":1}");
  // Input that is not JSON is still masked, so masking must not depend on a successful parse.
  EXPECT_EQ(MaskDocument("not json, \"password\":\"x\""), "not json, \"password\":\"******\"");
  // A password of any kind; a list or an object is hidden whole.
  EXPECT_EQ(MaskDocument(R"({"password":987654321,"PASSWORD":true,"Password":null,"pAssword":["x",{"y":"}"}],)"
                         R"("n":{"password" : -1.5e3 }})"),
            R"({"password":"******","PASSWORD":"******","Password":null,"pAssword":"******",)"
            R"("n":{"password" : "******" }})");
}

TEST(TextForm, ValuesInTheirDefaultForm) {
  // The rows sit on the edges of the number format: 0.0001 stays decimal but 0.00001 turns to
  // 1e-05. 123456789012345678.0 shows its shortest round-trip digits padded with a zero. 0.1f must
  // print from float precision, since widened to double it would read 0.10000000149011612. Map
  // keys come out sorted.
  const std::pair<Value, std::string> cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(std::int64_t{-17}), "-17"},
      {Value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(17.0), "17"},
      {Value(1.5), "1.5"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1e21), "1e+21"},
      {Value(123456789012345678.0), "123456789012345680"},
      {Value(0.1f), "0.1"},
      {Value("text"), "text"},
      {Value(Bytes{1, 2}), "[1 2]"},
      {Value(List{Value(1.0), Value("a")}), "[1 a]"},
      {Value(Map{{"b", Value(1.0)}, {"a", Value()}}), "map[a:<nil> b:1]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatValue(v), want);
}

TEST(TextForm, SettingsAndTablesShowPasswordsMasked) {
  Config c = Decoded(R"({"tables":[{"id":"t","device":{"settings":{"driverName":"mysql","username":"u",
      "password":"s3cret","ip":"h","port":1,"dbName":"d","value":{"PassWord":24681357,"n":[{"password":"s3cret"}]}}},
      "devices":[{"id":"a"}]}]})");
  ASSERT_TRUE(sources::ResolveConfig(c).has_value());
  const std::string text = FormatTables(c.Tables);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("Value:map[PassWord:****** n:[map[password:******]]] "), std::string::npos) << text;
  EXPECT_NE(text.find("Password:****** "), std::string::npos) << text;
  EXPECT_NE(text.find("DataSourceName:u:******@tcp(h:1)/d?charset=utf8 "), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[{Id:t Project: DeviceConfig:{Tags:[] Commands:[] Settings:{Model: DriverName:mysql ", 0), 0u)
      << text;
}

TEST(TextForm, EveryMemberOfATableWithTagsCommandsAndDevices) {
  Config c = Decoded(R"({"tables":[{"id":"t","project":"p","device":{"tags":[{"id":"v","name":"n","fixed":1,
      "tagValue":{"minValue":0,"maxValue":10},"columnName":"c","sourceValue":"s","targetValue":"tv","dataType":"float",
      "Value":{"password":"x"}}],"commands":[{"id":"c1","name":"cmd","ops":[{"dataType":"int","Value":{"password":"x"},
      "param":"p1","err":"e"}],"params":{"password":"x","k":1}}],"settings":{"driverName":"sqlite3",
      "filepath":"/tmp/a.db","interval":5,"logicalUid":"uid"}},"devices":[{"id":"d1"},{"id":"d2","device":{
      "settings":{"driverName":"mysql","username":"u","password":"pw","ip":"h","port":3306,"dbName":"db"}}}]}]})");
  ASSERT_TRUE(sources::ResolveConfig(c).has_value());
  EXPECT_EQ(FormatTables(c.Tables),
            "[{Id:t Project:p DeviceConfig:{Tags:[{Tag:{ID:v Name:n TagValue:&{MinValue:&0 MaxValue:&10 "
            "MinRaw:<nil> MaxRaw:<nil>} Fixed:&1 Mod:<nil> Range:<nil>} ColumnName:c SourceValue:s TargetValue:tv "
            "DataType:float Value:map[password:******]}] Commands:[{Id:c1 Name:cmd Ops:[{DataType:int "
            "Value:map[password:******] Param:p1 Buffer:[] Err:e}] Params:map[k:1 password:******]}] "
            "Settings:{Model: DriverName:sqlite3 Username: Password: Ip: Port:0 DbName: Filepath:/tmp/a.db "
            "ServerName: LogicalUid:uid DataSourceName:/tmp/a.db MaxOpenConns:0 MaxIdleConns:0 Sql: Driver: Dbq: "
            "Interval:5 Value:<nil> ModelValue:<nil>}} Devices:[{Id:d1 Table:t DeviceConfig:{Tags:[] Commands:[] "
            "Settings:{Model: DriverName: Username: Password: Ip: Port:0 DbName: Filepath: ServerName: "
            "LogicalUid: DataSourceName: MaxOpenConns:0 MaxIdleConns:0 Sql: Driver: Dbq: Interval:0 Value:<nil> "
            "ModelValue:<nil>}}} {Id:d2 Table:t DeviceConfig:{Tags:[] Commands:[] Settings:{Model: "
            "DriverName:mysql Username:u Password:****** Ip:h Port:3306 DbName:db Filepath: ServerName: "
            "LogicalUid: DataSourceName:u:******@tcp(h:3306)/db?charset=utf8 MaxOpenConns:0 MaxIdleConns:0 Sql: "
            "Driver: Dbq: Interval:5 Value:<nil> ModelValue:<nil>}}}]}]");
}

TEST(TextForm, TablesAsAFormatArgumentReadAsFormatTables) {
  // Large enough that the text reaches the message in several pieces.
  std::string devices;
  for (int d = 0; d < 5000; ++d) devices += fmt::format(R"({}{{"id":"device-{}"}})", d ? "," : "", d);
  Config c = Decoded(R"({"tables":[{"id":"a","devices":[{"id":"x"}]},{"id":"b","device":{"settings":{"driverName":)"
                     R"("sqlite3","filepath":"/tmp/p.db"}},"devices":[)" + devices + "]}]}");
  ASSERT_TRUE(sources::ResolveConfig(c).has_value());
  const std::string whole = FormatTables(c.Tables);
  ASSERT_GT(whole.size(), 200000u);
  EXPECT_EQ(fmt::format("表设备配置:{}.", TablesText{c.Tables}), "表设备配置:" + whole + ".");
}

// Only some members are set, to show how the rest print: empty strings leave nothing after the
// colon, unset optionals give <nil>, and the empty FieldTypes gives map[].
TEST(TextForm, PointWithFieldNames) {
  entity::Point p;
  p.Table = "t1";
  p.ID = "A";
  entity::Tag tag;
  tag.ID = "temp";
  tag.Fixed = 2;
  p.Fields = std::vector<entity::Field>{{tag, Value(1.5)}};
  p.UnixTime = 1700000000000;
  EXPECT_EQ(FormatPoint(p),
            "{Table:t1 ID:A CID: Fields:[{Tag:{ID:temp Name: TagValue:<nil> Fixed:&2 Mod:<nil> Range:<nil>} "
            "Value:1.5}] UnixTime:1700000000000 FieldTypes:map[]}");
}

}  // namespace
}  // namespace rowcast::models
