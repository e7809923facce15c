// ValueCache: the previous value of every data point that point publishing
// has stored (`cacheValue` of the host), for the validity checks that compare
// a new value with the last one.
//
// Keys are "<table id>__<device id>__<data point id>" (AppendCacheKey). A
// value is written only when a check asks for its result to be kept, a new
// value replaces the old one, and nothing is ever removed: entries of devices
// that a new configuration dropped stay until the process ends.
//
// Each key has one Slot for the life of the cache. Publishing looks the slot
// up once per field and then reads and writes it without a lock, so a field
// costs one hash and one shared lock of one shard.
//
// Thread-safety: everything may run concurrently from any threads; each
// single read or write of a value is atomic. A read followed by a write is
// not: two samples of the same data point published at once may both read
// the same previous value, and the later write wins.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rowcast::driver {

// Appends the cache key of one data point to `out`: "%s__%s__%s".
void AppendCacheKey(std::string& out, std::string_view table, std::string_view device, std::string_view point);

class ValueCache {
 public:
  // The place of one key's value; empty until the first Store.
  class Slot {
   public:
    std::optional<double> Load() const {
      if (!present_.load(std::memory_order_acquire)) return std::nullopt;
      return value_.load(std::memory_order_relaxed);
    }
    void Store(double v) {
      value_.store(v, std::memory_order_relaxed);
      present_.store(true, std::memory_order_release);
    }

   private:
    std::atomic<double> value_{0};
    std::atomic<bool> present_{false};
  };

  ValueCache() = default;
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The slot of `key`, made (empty) on first use. The reference stays valid
  // as long as the cache.
  Slot& SlotOf(std::string_view key);

  // The value last stored under `key`, if any.
  std::optional<double> Load(std::string_view key) { return SlotOf(key).Load(); }
  // Stores `value` under `key`, replacing an earlier one.
  void Store(std::string_view key, double value) { SlotOf(key).Store(value); }
  // The number of keys that hold a value.
  std::size_t size() const;

 private:
  // Looks keys up by string_view, so a lookup builds no std::string. Keys
  // are hashed eight bytes at a time: each field of every sample hashes one.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const;
  };
  // Node-based: a slot never moves once made.
  using Map = std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>>;

  // On its own cache line, so that locking one shard does not slow its neighbours.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map slots;  // guarded by mu (the slots' values are atomic of their own)
  };

  static constexpr std::size_t kShards = 32;
  static std::size_t ShardOf(std::size_t hash) { return (hash >> 7) % kShards; }

  std::array<Shard, kShards> shards_;
};

}  // namespace rowcast::driver
