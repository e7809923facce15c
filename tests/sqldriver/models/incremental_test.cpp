#include "sqldriver/models/incremental.h"

#include <gtest/gtest.h>

#include "sqldriver/models/models.h"
#include "sqldriver/models/text_form.h"

namespace rowcast::models {
namespace {

TEST(IncrementalBlock, FullBlockIsRead) {
  Result<IncrementalBlock> block = ParseIncremental(
      R"({"columns":["ts","id"],"lag":"5s","batch":500,"start":["2024-05-01 10:00:00.000001",17],)"
      R"("timeColumn":"ts","timeZone":"Europe/Berlin"})");
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(block->columns, (std::vector<std::string>{"ts", "id"}));
  EXPECT_EQ(block->lag, std::chrono::seconds(5));
  EXPECT_EQ(block->batch, 500);
  EXPECT_EQ(block->start, StartAt::kValues);
  ASSERT_EQ(block->startValues.size(), 2u);
  EXPECT_EQ(block->startValues[0], Value("2024-05-01 10:00:00.000001"));
  EXPECT_EQ(block->startValues[1], Value(std::int64_t{17}));
  EXPECT_EQ(block->timeColumn, "ts");
  EXPECT_EQ(block->timeZone, "Europe/Berlin");
}

TEST(IncrementalBlock, DefaultsAndKeysInAnyCase) {
  Result<IncrementalBlock> block = ParseIncremental(R"({"COLUMNS":["id"],"Start":"latest"})");
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(block->columns, std::vector<std::string>{"id"});
  EXPECT_EQ(block->lag.count(), 0);
  EXPECT_EQ(block->batch, kDefaultIncrementalBatch);
  EXPECT_EQ(block->start, StartAt::kLatest);
  EXPECT_EQ(block->timeZone, "UTC");
}

TEST(IncrementalBlock, BadBlocksNameTheirMember) {
  const struct {
    const char* block;
    const char* error_starts;
  } cases[] = {
      {R"({})", "incremental.columns: is required"},
      {R"({"columns":[]})", "incremental.columns: must name at least one column"},
      {R"({"columns":"ts"})", "incremental.columns:"},
      {R"({"columns":["ts",""]})", "incremental.columns:"},
      {R"({"columns":["ts"],"lag":"5 parsecs"})", "incremental.lag: \"5 parsecs\" is not a duration"},
      {R"({"columns":["ts"],"lag":5})", "incremental.lag:"},
      {R"({"columns":["ts"],"lag":"-1s"})", "incremental.lag: must not be negative"},
      {R"({"columns":["ts"],"batch":0})", "incremental.batch: must be above 0"},
      {R"({"columns":["ts"],"batch":-3})", "incremental.batch: must be above 0"},
      {R"({"columns":["ts"],"batch":2.5})", "incremental.batch:"},
      {R"({"columns":["ts"],"batch":"10"})", "incremental.batch:"},
      {R"({"columns":["ts"],"start":"yesterday"})", "incremental.start:"},
      {R"({"columns":["ts","id"],"start":[1]})", "incremental.start: must hold one value per cursor column"},
      {R"({"columns":["ts"],"start":[true]})", "incremental.start:"},
      {R"({"columns":["ts"],"timeZone":"Mars/Olympus_Mons"})", "incremental.timeZone: unknown time zone"},
      {R"({"columns":["ts"],"timeZone":""})", "incremental.timeZone:"},
      {R"({"columns":["ts"],"timeColumn":3})", "incremental.timeColumn:"},
  };
  for (const auto& c : cases) {
    Result<IncrementalBlock> block = ParseIncremental(c.block);
    ASSERT_FALSE(block) << c.block;
    EXPECT_EQ(block.error().text().rfind(c.error_starts, 0), 0u) << c.block << " -> " << block.error().text();
  }
}

TEST(IncrementalBlock, KeptAsTextAndLeavesTheSettingsTextFormAlone) {
  Result<Config> with = DecodeConfig(
      R"({"tables":[{"id":"t","device":{"settings":{"sql":"select 1","incremental":{"columns":["id"],"batch":0}}}}]})");
  Result<Config> without = DecodeConfig(R"({"tables":[{"id":"t","device":{"settings":{"sql":"select 1"}}}]})");
  ASSERT_TRUE(with) << with.error().text();
  ASSERT_TRUE(without);
  const Settings& s = with->Tables[0].DeviceConfig.Settings;
  EXPECT_FALSE(s.Incremental.empty());
  EXPECT_FALSE(ParseIncremental(s.Incremental.text));  // checked later, per table: decoding still succeeds
  EXPECT_TRUE(without->Tables[0].DeviceConfig.Settings.Incremental.empty());
  EXPECT_EQ(FormatSettings(s), FormatSettings(without->Tables[0].DeviceConfig.Settings));
}

TEST(IncrementalBlock, ABlockThatIsNoObjectFailsTheDecoding) {
  EXPECT_FALSE(DecodeConfig(R"({"tables":[{"id":"t","device":{"settings":{"incremental":[1]}}}]})"));
  Result<Config> null_block = DecodeConfig(R"({"tables":[{"id":"t","device":{"settings":{"incremental":null}}}]})");
  ASSERT_TRUE(null_block);
  EXPECT_TRUE(null_block->Tables[0].DeviceConfig.Settings.Incremental.empty());
}

}  // namespace
}  // namespace rowcast::models
