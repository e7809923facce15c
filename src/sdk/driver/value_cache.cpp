#include "sdk/driver/value_cache.h"

#include <mutex>

namespace rowcast::driver {

void AppendCacheKey(std::string& out, std::string_view table, std::string_view device, std::string_view point) {
  out.reserve(out.size() + table.size() + device.size() + point.size() + 4);
  out.append(table);
  out.append("__");
  out.append(device);
  out.append("__");
  out.append(point);
}

std::optional<double> ValueCache::Load(std::string_view key) const {
  const std::size_t hash = KeyHash{}(key);
  const Shard& shard = shards_[ShardOf(hash)];
  std::shared_lock lock(shard.mu);
  auto it = shard.values.find(key);
  if (it == shard.values.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Store(std::string_view key, double value) {
  const std::size_t hash = KeyHash{}(key);
  Shard& shard = shards_[ShardOf(hash)];
  std::unique_lock lock(shard.mu);
  // Look up by view first: the key is copied only when it is new.
  if (auto it = shard.values.find(key); it != shard.values.end()) {
    it->second = value;
    return;
  }
  shard.values.emplace(std::string(key), value);
}

std::size_t ValueCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.values.size();
  }
  return n;
}

}  // namespace rowcast::driver
