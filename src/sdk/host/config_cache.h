// ConfigCache: which table each configured device belongs to, taken from
// the latest Start configuration. Point and alarm publishing use it for
// samples that arrive without a table id.
//
// Both views of the configuration — `cacheConfig` (device id to the last
// table listing it) and `cacheConfigNum` (device id to the set of tables
// listing it) — live in one immutable snapshot that Fill replaces in a
// single atomic step, so a reader sees the previous configuration or the
// new one, never a half-filled mix.
//
// Thread-safety: Fill and Lookup may run concurrently from any threads.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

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
  struct Entry {
    std::string table;             // cacheConfig: the last table listing the device
    std::set<std::string> tables;  // cacheConfigNum: every table listing it
  };
  using Snapshot = std::unordered_map<std::string, Entry>;

  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace rowcast::host
