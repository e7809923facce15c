#include "sdk/publish/value_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rowcast::publish {
namespace {

TEST(ValueCacheTest, AStoreReplacesTheValueOfItsDataPointOnly) {
  ValueCache cache;
  EXPECT_FALSE(cache.Load("t", "d", "a").has_value());
  cache.Store("t", "d", "a", 1.5);
  cache.Store("t", "d", "b", 2.5);
  cache.Store("t", "d2", "a", 4.5);
  cache.Store("t", "d", "a", -3);
  EXPECT_EQ(cache.Load("t", "d", "a"), -3);
  EXPECT_EQ(cache.Load("t", "d", "b"), 2.5);
  EXPECT_EQ(cache.Load("t", "d2", "a"), 4.5);
  EXPECT_EQ(cache.size(), 3u);
}

// Joined with "__", these three would all be "a__b__c__d".
TEST(ValueCacheTest, IdsContainingDoubleUnderscoresDoNotShareAValue) {
  ValueCache cache;
  cache.Store("a__b", "c", "d", 1);
  cache.Store("a", "b__c", "d", 2);
  cache.Store("a", "b", "c__d", 3);
  EXPECT_EQ(cache.Load("a__b", "c", "d"), 1);
  EXPECT_EQ(cache.Load("a", "b__c", "d"), 2);
  EXPECT_EQ(cache.Load("a", "b", "c__d"), 3);
}

// The hint only says where to look first: a wrong or stale one still finds
// the data point's own slot, and never makes a second one.
TEST(ValueCacheTest, ASlotIsFoundWhateverTheHint) {
  ValueCache cache;
  ValueCache::Device& device = cache.DeviceOf("t", "d");
  ValueCache::Slot& a = device.SlotOf("a", 0);
  ValueCache::Slot& b = device.SlotOf("b", 1);
  EXPECT_EQ(&device.SlotOf("a", 1), &a);
  EXPECT_EQ(&device.SlotOf("b", 0), &b);
  EXPECT_EQ(&device.SlotOf("b", 99), &b);
  EXPECT_EQ(&cache.DeviceOf("t", "d"), &device);
  b.Store(7);
  EXPECT_EQ(cache.Load("t", "d", "b"), 7);
}

// A sample's lookup finds the same slots as SlotOf, in or out of order,
// and makes new ones while other threads look up the same device.
TEST(ValueCacheTest, ASampleLookupFindsAndMakesTheDevicesSlots) {
  ValueCache cache;
  ValueCache::Device& device = cache.DeviceOf("t", "d");
  ValueCache::Slot& a = device.SlotOf("a", 0);
  {
    ValueCache::Device::Lookup sample(device);
    EXPECT_EQ(&sample.SlotOf("a"), &a);
    ValueCache::Slot& made = sample.SlotOf("new");
    EXPECT_EQ(&sample.SlotOf("a"), &a);
    EXPECT_EQ(&sample.SlotOf("new"), &made);
    made.Store(5);
  }
  EXPECT_EQ(cache.Load("t", "d", "new"), 5);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&device, t] {
      for (int i = 0; i < 500; ++i) {
        ValueCache::Device::Lookup sample(device);
        sample.SlotOf("a");
        sample.SlotOf(std::to_string(t) + "-" + std::to_string(i)).Store(i);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 2001u);
}

TEST(ValueCacheTest, ConcurrentStoresAndLoadsLoseNoDataPoint) {
  ValueCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // Half the threads share one device, so its slots are made concurrently.
        const std::string device = "d" + std::to_string(t % 2);
        const std::string point = std::to_string(t) + "-" + std::to_string(i);
        cache.Store("t", device, point, i);
        ASSERT_EQ(cache.Load("t", device, point), i);
        (void)cache.Load("t", "d0", "0-0");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 8000u);
}

}  // namespace
}  // namespace rowcast::publish
