#include "sdk/host/config_cache.h"

namespace rowcast::host {

ConfigCache::ConfigCache() : snapshot_(std::make_shared<const Snapshot>()) {}

void ConfigCache::Fill(const entity::Instance& instance) {
  auto next = std::make_shared<Snapshot>();
  if (instance.Tables) {
    for (const auto& table : *instance.Tables) {
      if (!table.Devices) continue;
      for (const auto& device : *table.Devices) {
        Entry& entry = (*next)[device.Id];
        entry.tables.insert(table.Id);
        entry.table = table.Id;
      }
    }
  }
  snapshot_.store(std::move(next));
}

Result<std::string> ConfigCache::TableOf(std::string_view device) const {
  auto snapshot = snapshot_.load();
  auto it = snapshot->find(std::string(device));
  if (it == snapshot->end()) return Fail("传入表id为空且未在配置中找到");
  if (it->second.tables.size() > 1) return Fail("传入表id为空且在配置中找到多个表id");
  return it->second.table;
}

}  // namespace rowcast::host
