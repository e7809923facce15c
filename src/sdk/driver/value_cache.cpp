#include "sdk/driver/value_cache.h"

#include <bit>
#include <cstdint>
#include <cstring>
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

namespace {

// The final mix of MurmurHash3: every input bit reaches every output bit, so
// both the bucket index and the shard bits are well spread.
std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::size_t ValueCache::KeyHash::operator()(std::string_view key) const {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15u;
  std::uint64_t h = key.size() * kMul;
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, sizeof w);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  if (i < key.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, key.data() + i, key.size() - i);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  return static_cast<std::size_t>(Mix(h));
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
