/*
 * Checks the directory cursor store from three sides: the store, load, list and reset cycle for
 * one key, the exact text of a cursor file, and the fingerprint that ties a cursor to its
 * statement, columns and source. Damaged text must be refused both by the parser and by a load
 * through the store.
 */
#include "sqldriver/services/cursor_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace rowcast::services {
namespace {

using rowcast::testing::TempDir;

StoredCursor TsId() {
  return {CursorFingerprint("select * from h", {"ts", "id"}, "postgreshost=db"),
          {sql::Param{Value("2024-05-01 10:00:00.000001"), "TIMESTAMP"}, sql::Param{Value(std::int64_t{17}), "INT8"}}};
}

TEST(CursorStore, StoresLoadsListsAndResetsByKey) {
  TempDir dir;
  // The test does not create "state" itself, so the first Load and List must report nothing stored
  // rather than an error.
  DirectoryCursorStore store(dir.path() / "state");
  const CursorKey key{"inst-1", "../etc/passwd"};  // a key cannot reach outside the directory
  EXPECT_EQ(store.Load(key).value(), std::nullopt);
  EXPECT_TRUE(store.List().value().empty());
  ASSERT_TRUE(store.Store(key, TsId()));
  // A slash kept from the table name would add a path level, and the parent would no longer be
  // "state".
  EXPECT_EQ(store.PathOf(key).parent_path(), dir.path() / "state");
  const std::optional<StoredCursor> loaded = store.Load(key).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->fingerprint, TsId().fingerprint);
  ASSERT_EQ(loaded->values.size(), 2u);
  EXPECT_EQ(loaded->values[0].value, Value("2024-05-01 10:00:00.000001"));
  EXPECT_EQ(loaded->values[0].type, "TIMESTAMP");
  EXPECT_EQ(loaded->values[1].value, Value(std::int64_t{17}));
  // List returns the key with its dots and slash intact, so the stored form must be reversible.
  EXPECT_EQ(store.List().value(), std::vector<CursorKey>{key});
  EXPECT_FALSE(std::filesystem::exists(store.PathOf(key).string() + ".tmp"));
  ASSERT_TRUE(store.Reset(key));
  EXPECT_EQ(store.Load(key).value(), std::nullopt);
  EXPECT_TRUE(store.Reset(key));  // twice is harmless
}

TEST(CursorStore, TheFileIsTheDocumentedText) {
  // Fields are split by spaces, so "a b%" becomes a%20b%25, and an empty type is written as a lone
  // % to keep its place.
  EXPECT_EQ(FormatCursorFile(StoredCursor{"9f3c2a01d4e5b677", {sql::Param{Value("a b%"), "TEXT"}, sql::Param{Value(std::int64_t{-3}), ""}}}),
            "rowcast-cursor 1\nfingerprint 9f3c2a01d4e5b677\nvalue text TEXT a%20b%25\nvalue int % -3\n");
}

TEST(CursorStore, FingerprintsDifferWithStatementColumnsAndSource) {
  const std::string base = CursorFingerprint("select 1", {"ts", "id"}, "pg");
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, CursorFingerprint("select 1", {"ts", "id"}, "pg"));
  EXPECT_NE(base, CursorFingerprint("select 2", {"ts", "id"}, "pg"));
  EXPECT_NE(base, CursorFingerprint("select 1", {"id", "ts"}, "pg"));
  // Joining the names without a boundary would make {"ts", "id"} and {"tsid"} the same.
  EXPECT_NE(base, CursorFingerprint("select 1", {"tsid"}, "pg"));
  EXPECT_NE(base, CursorFingerprint("select 1", {"ts", "id"}, "mysql"));
}

TEST(CursorStore, DamagedFilesAreRefused) {
  // Without the final newline a cut value could pass as whole: 17 cut after its first digit reads
  // as 1.
  const char* cases[] = {
      "",
      "rowcast-cursor 1\n",
      "rowcast-cursor 2\nfingerprint 9f3c2a01d4e5b677\nvalue int INT8 1\n",
      "rowcast-cursor 1\nfingerprint 9f3c2a01d4e5b677\nvalue int INT8 1",  // cut before its end
      "rowcast-cursor 1\nfingerprint 9f3c\nvalue int INT8 1\n",
      "rowcast-cursor 1\nfingerprint 9f3c2a01d4e5b677\n",
      "rowcast-cursor 1\nfingerprint 9f3c2a01d4e5b677\nvalue int INT8 1x\n",
      "rowcast-cursor 1\nfingerprint 9f3c2a01d4e5b677\nvalue text TEXT a%2\n",
      "rowcast-cursor 1\nfingerprint 9f3c2a01d4e5b677\nvalue time TEXT 1\n",
      "rowcast-cursor 1\nfingerprint 9f3c2a01d4e5b677\nvalue int INT8 1\nextra\n",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseCursorFile(text)) << text;
  TempDir dir;
  DirectoryCursorStore store(dir.path());
  const CursorKey key{"i", "t"};
  // The temporary stream closes at the end of this statement, so the text is on file before Load
  // reads it.
  std::ofstream(store.PathOf(key)) << "garbage\n";
  Result<std::optional<StoredCursor>> loaded = store.Load(key);
  // Damage must be an error, not nullopt, which would look like a key with no cursor.
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().text().find("not a cursor file"), std::string::npos) << loaded.error().text();
}

}  // namespace
}  // namespace rowcast::services
