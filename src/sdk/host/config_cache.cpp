/*
 * Fill builds a fresh device-to-table index and publishes it with one atomic store; TableOf loads
 * whichever index is current and searches that.
 */
#include "sdk/host/config_cache.h"

namespace rowcast::host {

ConfigCache::ConfigCache() : snapshot_(std::make_shared<const Snapshot>()) {}

void ConfigCache::Fill(const entity::Instance& instance) {
  auto next = std::make_shared<Snapshot>();
  std::unordered_map<std::string_view, std::uint32_t> position;  // of each table id in next->tables
  if (instance.Tables) {
    for (const auto& table : *instance.Tables) {
      if (!table.Devices) continue;
      auto [at, added] = position.try_emplace(table.Id, static_cast<std::uint32_t>(next->tables.size()));
      if (added) next->tables.push_back(table.Id);
      for (const auto& device : *table.Devices) {
        auto [entry, first] = next->table_of.try_emplace(device.Id, at->second);
        // The mark sticks once a second table lists the device, while a repeat within the same
        // table changes nothing.
        if (!first && entry->second != at->second) entry->second = kSeveralTables;
      }
    }
  }
  snapshot_.store(std::move(next));
}

Result<std::string> ConfigCache::TableOf(std::string_view device) const {
  // Holding the pointer keeps this index alive if Fill replaces it during the lookup.
  auto snapshot = snapshot_.load();
  auto it = snapshot->table_of.find(device);
  if (it == snapshot->table_of.end()) return Fail("传入表id为空且未在配置中找到");
  if (it->second == kSeveralTables) return Fail("传入表id为空且在配置中找到多个表id");
  return snapshot->tables[it->second];
}

}  // namespace rowcast::host
