// ValueCache: the previous value of every data point that point publishing
// has stored (the Publisher's `cacheValue`), for the validity checks that
// compare a new value with the last one.
//
// Values are kept per device of a table and, inside a device, per data point
// id: the "%s__%s__%s" key of table, device and data point, with its three
// parts held apart, so that ids which themselves contain "__" cannot share a
// value. A value is written only when a check asks for its result to be kept,
// a new value replaces the old one, and nothing is ever removed: entries of
// devices that a new configuration dropped stay until the process ends.
//
// Each data point has one Slot for the life of the cache. Publishing looks
// the device up once per sample (one hash), takes its shared lock once
// (Device::Lookup) and finds each slot through a position hint (a short
// compare), then reads and writes the slot without a lock.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdk/base/mutex.h"

namespace rowcast::publish {

class ValueCache {
 public:
  // The place of one data point's value; empty until the first Store.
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

  // The slots of one device of one table.
  class Device {
   public:
    // The slot of data point `point`, made (empty) on first use. `hint` is
    // where to look first: the number of slots this sample looked up before,
    // which is the same from one sample of the device to the next as long as
    // its data points come in the same order. The reference stays valid as
    // long as the cache.
    Slot& SlotOf(std::string_view point, std::size_t hint) EXCLUDES(mu_);
    // The number of data points that hold a value.
    std::size_t size() const EXCLUDES(mu_);

    // The slots of one sample, looked up under one shared lock of the device
    // for the whole sample instead of one per data point. Its n-th SlotOf is
    // SlotOf(point, n). Making a new slot still takes the lock exclusively.
    // One per thread and device at a time.
    class Lookup {
     public:
      explicit Lookup(Device& device) : device_(device), lock_(device.mu_) {}
      // The lock is this object's, held from one call to the next, which
      // the analysis cannot follow.
      Slot& SlotOf(std::string_view point) NO_THREAD_SAFETY_ANALYSIS;

     private:
      Device& device_;
      ReaderLock lock_;
      std::size_t looked_up_ = 0;
    };

   private:
    struct Entry {
      std::string point;
      Slot slot;
    };
    // The existing slot of `point`, or null.
    Slot* Find(std::string_view point, std::size_t hint) REQUIRES_SHARED(mu_);
    // The slot of `point`, made if another thread has not; takes mu_ exclusively.
    Slot& Make(std::string_view point) EXCLUDES(mu_);

    mutable SharedMutex mu_;
    std::vector<std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);  // in order of first use
    std::unordered_map<std::string_view, Entry*> by_point_ GUARDED_BY(mu_);  // keys view entries' texts
  };

  ValueCache() = default;
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The slots of `device` of `table`, made on first use. The reference stays
  // valid as long as the cache.
  Device& DeviceOf(std::string_view table, std::string_view device);

  // The value last stored for the data point, if any.
  std::optional<double> Load(std::string_view table, std::string_view device, std::string_view point) {
    return SlotOf(table, device, point).Load();
  }
  // Stores `value` for the data point, replacing an earlier one.
  void Store(std::string_view table, std::string_view device, std::string_view point, double value) {
    SlotOf(table, device, point).Store(value);
  }
  // The number of data points that hold a value.
  std::size_t size() const;

 private:
  Slot& SlotOf(std::string_view table, std::string_view device, std::string_view point) {
    return DeviceOf(table, device).SlotOf(point, 0);
  }

  // A device's key, the length of the table id (four bytes) then both ids,
  // which no other pair of ids shares, with its hash: a lookup hashes the
  // key once, for the shard and the map alike, and builds no std::string.
  struct HashedKey {
    std::string_view text;
    std::size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const;
    std::size_t operator()(const HashedKey& key) const { return key.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const HashedKey& a, std::string_view b) const { return a.text == b; }
    bool operator()(std::string_view a, const HashedKey& b) const { return a == b.text; }
  };
  // Node-based: a device never moves once made.
  using Map = std::unordered_map<std::string, Device, KeyHash, KeyEqual>;

  // On its own cache line, so that locking one shard does not slow its neighbours.
  struct alignas(64) Shard {
    mutable SharedMutex mu;
    Map devices GUARDED_BY(mu);
  };

  static constexpr std::size_t kShards = 32;
  static std::size_t ShardOf(std::size_t hash) { return (hash >> 7) % kShards; }

  std::array<Shard, kShards> shards_;
};

}  // namespace rowcast::publish
