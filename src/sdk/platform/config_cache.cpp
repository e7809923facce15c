#include "sdk/platform/config_cache.h"

#include <algorithm>
#include <unordered_map>

namespace rowcast::platform {

ConfigCache::ConfigCache() : snapshot_(std::make_shared<const Snapshot>()) {}

void ConfigCache::Fill(const entity::Instance& instance) {
  auto next = std::make_shared<Snapshot>();
  if (instance.Tables) {
    // Sized once: no list grows through a hundred thousand devices by doubling.
    std::size_t devices = 0, id_bytes = 0;
    for (const auto& table : *instance.Tables) {
      if (!table.Devices) continue;
      devices += table.Devices->size();
      for (const auto& device : *table.Devices) id_bytes += device.Id.size();
    }
    next->entries.reserve(devices);
    next->ids.reserve(id_bytes);
    std::unordered_map<std::string_view, std::uint32_t> position;  // of each table id in next->tables
    for (const auto& table : *instance.Tables) {
      if (!table.Devices) continue;
      auto [at, added] = position.try_emplace(table.Id, static_cast<std::uint32_t>(next->tables.size()));
      if (added) next->tables.push_back(table.Id);
      for (const auto& device : *table.Devices) {
        // Offsets of 32 bits: a document of 4 GiB of device ids is not sent.
        next->entries.push_back({static_cast<std::uint32_t>(next->ids.size()),
                                 static_cast<std::uint32_t>(device.Id.size()), at->second});
        next->ids += device.Id;
      }
    }
    SortAndMerge(*next);
  }
  snapshot_.store(std::move(next));
}

void ConfigCache::SortAndMerge(Snapshot& next) {
  const auto by_id = [&](const Entry& a, const Entry& b) { return next.IdOf(a) < next.IdOf(b); };
  std::stable_sort(next.entries.begin(), next.entries.end(), by_id);
  std::vector<Entry>& entries = next.entries;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && next.IdOf(entries[kept - 1]) == next.IdOf(entries[i])) {
      if (entries[kept - 1].table != entries[i].table) entries[kept - 1].table = kSeveralTables;
      continue;
    }
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
}

Result<std::string> ConfigCache::TableOf(std::string_view device) const {
  auto snapshot = snapshot_.load();
  const std::vector<Entry>& entries = snapshot->entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), device,
                             [&](const Entry& e, std::string_view id) { return snapshot->IdOf(e) < id; });
  if (it == entries.end() || snapshot->IdOf(*it) != device) return Fail("传入表id为空且未在配置中找到");
  if (it->table == kSeveralTables) return Fail("传入表id为空且在配置中找到多个表id");
  return snapshot->tables[it->table];
}

}  // namespace rowcast::platform
