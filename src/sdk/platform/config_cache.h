// ConfigCache: which table each configured device belongs to, taken from
// the latest Start configuration. Point and alarm publishing use it for
// samples that arrive without a table id.
//
// Both views of the configuration — `cacheConfig` (device id to the last
// table listing it) and `cacheConfigNum` (device id to the set of tables
// listing it) — live in one immutable snapshot that Fill replaces in a
// single atomic step, so a reader sees the previous configuration or the
// new one, never a half-filled mix. A lookup only needs to know whether one
// table lists the device, and which: each device keeps the position of that
// table's id, which is stored once, or a mark that several do. The device
// ids are kept back to back in one text, found through a list of entries
// sorted by id (about 25 bytes a device, where a hash map of strings takes
// about 70): an instance may configure a hundred thousand devices.
//
// Thread-safety: Fill and Lookup may run concurrently from any threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/entity/entity.h"

namespace rowcast::platform {

class ConfigCache {
 public:
  ConfigCache();

  // Replaces the cache with the devices of `instance`, in configuration order.
  void Fill(const entity::Instance& instance);

  // The table of `device`: fails with "传入表id为空且未在配置中找到" when the
  // device is not configured and "传入表id为空且在配置中找到多个表id" when
  // more than one table lists it.
  Result<std::string> TableOf(std::string_view device) const;

 private:
  static constexpr std::uint32_t kSeveralTables = UINT32_MAX;
  struct Entry {
    std::uint32_t id_offset;  // of the device id in Snapshot::ids
    std::uint32_t id_size;
    std::uint32_t table;  // position in Snapshot::tables of the one table listing it, or kSeveralTables
  };
  struct Snapshot {
    std::vector<std::string> tables;  // each distinct table id once
    std::string ids;                  // the device ids, back to back
    std::vector<Entry> entries;       // one per device id, sorted by id

    std::string_view IdOf(const Entry& e) const { return std::string_view(ids).substr(e.id_offset, e.id_size); }
  };
  // Orders and merges `next`'s entries: a device listed by several tables gets kSeveralTables.
  static void SortAndMerge(Snapshot& next);

  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace rowcast::platform
