/*
 * Checks a cache that maps a text key to a double: how the key is put together, that a store
 * overwrites one key and leaves its neighbour alone, and that four threads sharing the cache end
 * with every key present.
 */
#include "sdk/driver/value_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rowcast::driver {
namespace {

TEST(ValueCacheTest, KeysJoinTableDeviceAndDataPointWithDoubleUnderscores) {
  std::string key = "old";
  key.clear();
  AppendCacheKey(key, "t1", "d1", " p ");
  EXPECT_EQ(key, "t1__d1__ p ");
}

TEST(ValueCacheTest, AStoreReplacesTheValueOfItsKeyOnly) {
  ValueCache cache;
  EXPECT_FALSE(cache.Load("t__d__a").has_value());
  cache.Store("t__d__a", 1.5);
  cache.Store("t__d__b", 2.5);
  cache.Store("t__d__a", -3);
  EXPECT_EQ(cache.Load("t__d__a"), -3);
  EXPECT_EQ(cache.Load("t__d__b"), 2.5);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ValueCacheTest, ConcurrentStoresAndLoadsLoseNoKey) {
  ValueCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number is part of the key, so each thread reads back only its own stores; 4
        // threads with 2000 keys give 8000.
        const std::string key = "t__d" + std::to_string(t) + "__" + std::to_string(i);
        cache.Store(key, i);
        ASSERT_EQ(cache.Load(key), i);
        (void)cache.Load("t__d0__0");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 8000u);
}

}  // namespace
}  // namespace rowcast::driver
