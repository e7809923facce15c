/*
 * Runs the cursor "set" command against a real directory store: a cursor is stored, the command is
 * parsed and run with new text values, and the cursor is loaded back. An accepted set must keep
 * the fingerprint and replace the values, while a refused one must quote the bad text or give the
 * count mismatch.
 */
#include "sqldriver/services/cursor_command.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace rowcast::services {
namespace {

using rowcast::testing::TempDir;

// The flags must name the same key, {"i", "t"}, that the test stores under. Values follow as plain
// arguments, so "-3" and "-1e3" must parse as values despite their leading dash.
CursorCommand SetCommand(std::vector<std::string> values) {
  std::vector<std::string> args{"set", "--instance-id=i", "--table", "t"};
  args.insert(args.end(), values.begin(), values.end());
  return ParseCursorCommand(args).value();
}

// Each value is read in the form of the stored value of its column.
TEST(CursorCommand, SetReadsEachValueInTheFormOfItsColumn) {
  const StoredCursor stored{CursorFingerprint("select * from h", {"ts", "id", "x", "b", "f"}, "src"),
                            {sql::Param{Value("2024-05-01 10:00:00.000001"), "TIMESTAMP"},
                             sql::Param{Value(std::int64_t{17}), "INT8"}, sql::Param{Value(Bytes{0x01}), "BYTEA"},
                             sql::Param{Value(true), "BOOL"}, sql::Param{Value(1.5), "FLOAT8"}}};
  struct Case {
    std::vector<std::string> values;
    std::string error;  // empty: taken
  } cases[] = {
      {{"2024-06-01 00:00:00.5", "-3", "0aFF", "false", "2.25"}, ""},
      {{"2024-06-01T00:00:00Z", "3", "", "true", "-1e3"}, ""},
      {{"yesterday", "3", "00", "true", "1"}, "\"yesterday\" is not a time"},
      {{"2024-06-01", "3.5", "00", "true", "1"}, "\"3.5\" is not an integer"},
      {{"2024-06-01", "3", "0g", "true", "1"}, "\"0g\" is not hex digits"},
      {{"2024-06-01", "3", "00", "yes", "1"}, "\"yes\" is not true or false"},
      {{"2024-06-01", "3", "00", "true", "one"}, "\"one\" is not a number"},
      {{"2024-06-01", "3"}, "has 5 cursor column(s), 2 value(s) given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values[0] + " " + c.error);
    TempDir dir;
    DirectoryCursorStore store(dir.path());
    ASSERT_TRUE(store.Store({"i", "t"}, stored));
    Result<std::string> out = RunCursorCommand(SetCommand(c.values), store);
    const StoredCursor now = store.Load({"i", "t"}).value().value();
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(now.fingerprint, stored.fingerprint);
      ASSERT_EQ(now.values.size(), 5u);
      // Times stay as the text given: "2024-06-01T00:00:00Z" keeps its T and Z.
      EXPECT_EQ(now.values[0].value, Value(c.values[0]));
      EXPECT_EQ(now.values[0].type, "TIMESTAMP");
      EXPECT_TRUE(now.values[1].value.get_if<std::int64_t>());
      // Empty text is valid hex here and must still give Bytes, as the second case shows.
      EXPECT_TRUE(now.values[2].value.get_if<Bytes>());
      EXPECT_TRUE(now.values[3].value.get_if<bool>());
      EXPECT_TRUE(now.values[4].value.get_if<double>());
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().text().find(c.error), std::string::npos) << out.error().text();
      // In the "0g" case the id "3" is valid and comes before the bad value, so finding 17 shows
      // that nothing was partly written.
      EXPECT_EQ(now.values[1].value, Value(std::int64_t{17}));  // left as it was
    }
  }
}

}  // namespace
}  // namespace rowcast::services
