/*
 * Builds small configurations in memory, fills a ConfigCache with them and checks which table id a
 * device resolves to. The answer depends on how many distinct table ids list the device: one gives
 * that id, none or several give an error.
 */
#include "sdk/platform/config_cache.h"

#include <gtest/gtest.h>

namespace rowcast::platform {
namespace {

// Tables and Devices are emplaced even for empty input, so both are present but empty rather than
// unset.
entity::Instance Config(std::vector<std::pair<std::string, std::vector<std::string>>> tables) {
  entity::Instance instance;
  instance.Tables.emplace();
  for (auto& [id, devices] : tables) {
    entity::InstanceTable t;
    t.Id = id;
    t.Devices.emplace();
    for (auto& d : devices) t.Devices->push_back({d});
    instance.Tables->push_back(t);
  }
  return instance;
}

TEST(ConfigCacheTest, ResolvesTheTableOfEachConfiguredDevice) {
  ConfigCache cache;
  cache.Fill(Config({{"t1", {"d1", "d2", "d2"}}, {"t2", {"d3", "d1"}}, {"", {"d4"}}}));
  EXPECT_EQ(cache.TableOf("d2").value(), "t1");  // listed twice in one table
  EXPECT_EQ(cache.TableOf("d3").value(), "t2");
  // An empty table id is still a successful result, distinct from a failed lookup.
  EXPECT_EQ(cache.TableOf("d4").value(), "");
  EXPECT_EQ(cache.TableOf("d1").error().text(), "传入表id为空且在配置中找到多个表id");
  EXPECT_EQ(cache.TableOf("d9").error().text(), "传入表id为空且未在配置中找到");
}

TEST(ConfigCacheTest, TablesAreCountedByTheirIds) {
  ConfigCache cache;
  cache.Fill(Config({{"t1", {"d1", "d2"}}, {"t2", {"d2"}}, {"t1", {"d1", "d2"}}}));
  EXPECT_EQ(cache.TableOf("d1").value(), "t1");  // two entries, one id
  // d2 is listed under t1, t2 and t1 again: two distinct ids, so the lookup fails.
  EXPECT_EQ(cache.TableOf("d2").error().text(), "传入表id为空且在配置中找到多个表id");
}

TEST(ConfigCacheTest, ANewConfigurationReplacesTheOldOneWhole) {
  ConfigCache cache;
  EXPECT_FALSE(cache.TableOf("d1").has_value());
  cache.Fill(Config({{"t1", {"d1"}}}));
  cache.Fill(Config({{"t2", {"d2"}}}));
  EXPECT_FALSE(cache.TableOf("d1").has_value());
  EXPECT_EQ(cache.TableOf("d2").value(), "t2");
}

}  // namespace
}  // namespace rowcast::platform
