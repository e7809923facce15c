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
// table's id, which is stored once, or a mark that several do.
//
// Thread-safety: Fill and Lookup may run concurrently from any threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/entity/entity.h"

namespace rowcast::host {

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
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::uint32_t kSeveralTables = UINT32_MAX;
  struct Snapshot {
    std::vector<std::string> tables;  // each distinct table id once
    // Device id to the position in `tables` of the one table listing it, or kSeveralTables.
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> table_of;
  };

  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace rowcast::host
