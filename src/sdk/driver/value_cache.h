// ValueCache: the previous value of every data point that point publishing
// has stored (`cacheValue` of the host), for the validity checks that compare
// a new value with the last one.
//
// Keys are "<table id>__<device id>__<data point id>" (AppendCacheKey). An
// entry is written only when a check asks for its result to be kept, a new
// value replaces the old one, and nothing is ever removed: entries of devices
// that a new configuration dropped stay until the process ends.
//
// Thread-safety: Load and Store may run concurrently from any threads; each
// single call is atomic. A Load followed by a Store is not: two samples of
// the same data point published at once may both read the same previous
// value, and the later Store wins. The map is split into shards, each with
// its own lock, so that publishing tasks rarely wait for one another.
#pragma once

#include <array>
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
  ValueCache() = default;
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The value last stored under `key`, if any.
  std::optional<double> Load(std::string_view key) const;
  // Stores `value` under `key`, replacing an earlier one.
  void Store(std::string_view key, double value);
  // The number of keys held.
  std::size_t size() const;

 private:
  // Looks keys up by string_view, so a lookup builds no std::string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Map = std::unordered_map<std::string, double, KeyHash, std::equal_to<>>;

  // On its own cache line, so that locking one shard does not slow its neighbours.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map values;  // guarded by mu
  };

  static constexpr std::size_t kShards = 32;
  static std::size_t ShardOf(std::size_t hash) { return (hash >> 7) % kShards; }

  std::array<Shard, kShards> shards_;
};

}  // namespace rowcast::driver
