#include "sdk/driver/value_cache.h"

#include <mutex>
#include <tuple>

namespace rowcast::driver {

void AppendCacheKey(std::string& out, std::string_view table, std::string_view device, std::string_view point) {
  out.reserve(out.size() + table.size() + device.size() + point.size() + 4);
  out.append(table);
  out.append("__");
  out.append(device);
  out.append("__");
  out.append(point);
}

ValueCache::Slot& ValueCache::SlotOf(std::string_view key) {
  Shard& shard = shards_[ShardOf(KeyHash{}(key))];
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.slots.find(key); it != shard.slots.end()) return it->second;
  }
  // New key: the text is copied only now. Another thread may have made the
  // slot meanwhile; emplace then keeps that one.
  std::unique_lock lock(shard.mu);
  return shard.slots.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())
      .first->second;
}

std::size_t ValueCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [key, slot] : shard.slots) n += slot.Load().has_value();
  }
  return n;
}

}  // namespace rowcast::driver
