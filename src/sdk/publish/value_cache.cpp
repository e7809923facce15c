#include "sdk/publish/value_cache.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>

namespace rowcast::publish {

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

// The device key of (table, device) in a per-thread buffer, valid until the
// thread's next call.
std::string_view DeviceKey(std::string_view table, std::string_view device) {
  thread_local std::string key;
  const auto table_size = static_cast<std::uint32_t>(table.size());
  key.resize(sizeof table_size);
  std::memcpy(key.data(), &table_size, sizeof table_size);
  key.append(table);
  key.append(device);
  return key;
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

ValueCache::Device& ValueCache::DeviceOf(std::string_view table, std::string_view device) {
  const std::string_view text = DeviceKey(table, device);
  const HashedKey key{text, KeyHash{}(text)};
  Shard& shard = shards_[ShardOf(key.hash)];
  {
    ReaderLock lock(shard.mu);
    if (auto it = shard.devices.find(key); it != shard.devices.end()) return it->second;
  }
  // New device: the key is copied only now. Another thread may have made it
  // meanwhile; emplace then keeps that one.
  WriterLock lock(shard.mu);
  return shard.devices.emplace(std::piecewise_construct, std::forward_as_tuple(key.text), std::forward_as_tuple())
      .first->second;
}

ValueCache::Slot* ValueCache::Device::Find(std::string_view point, std::size_t hint) {
  if (hint < entries_.size() && entries_[hint]->point == point) return &entries_[hint]->slot;
  if (auto it = by_point_.find(point); it != by_point_.end()) return &it->second->slot;
  return nullptr;
}

ValueCache::Slot& ValueCache::Device::Make(std::string_view point) {
  WriterLock lock(mu_);
  if (auto it = by_point_.find(point); it != by_point_.end()) return it->second->slot;
  Entry& made = *entries_.emplace_back(std::make_unique<Entry>(std::string(point)));
  by_point_.emplace(made.point, &made);
  return made.slot;
}

ValueCache::Slot& ValueCache::Device::SlotOf(std::string_view point, std::size_t hint) {
  {
    ReaderLock lock(mu_);
    if (Slot* slot = Find(point, hint)) return *slot;
  }
  return Make(point);
}

ValueCache::Slot& ValueCache::Device::Lookup::SlotOf(std::string_view point) {
  if (Slot* slot = device_.Find(point, looked_up_++)) return *slot;
  // Slots never move, so the one made stays valid once the shared lock is back.
  device_.mu_.UnlockShared();
  Slot& made = device_.Make(point);
  device_.mu_.LockShared();
  return made;
}

std::size_t ValueCache::Device::size() const {
  ReaderLock lock(mu_);
  std::size_t n = 0;
  for (const auto& entry : entries_) n += entry->slot.Load().has_value();
  return n;
}

std::size_t ValueCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    ReaderLock lock(shard.mu);
    for (const auto& [key, device] : shard.devices) n += device.size();
  }
  return n;
}

}  // namespace rowcast::publish
