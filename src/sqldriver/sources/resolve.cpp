#include "sqldriver/sources/resolve.h"

#include "sqldriver/models/masking.h"
#include "sqldriver/sources/kinds.h"

namespace rowcast::sources {
namespace {

using models::Config;
using models::Device;
using models::DeviceConfig;
using models::Settings;
using models::SharedText;
using models::Table;

void ResolveDevice(Device& device, const SharedText& table_id) {
  if (!device.DeviceConfig->Settings.DriverName.empty()) {
    DeviceConfig& own = device.DeviceConfig.Mutable();
    // A device's own database never inherits its table's period.
    if (own.Settings.Interval == 0) own.Settings.Interval = models::kDefaultInterval;
    own.Source = Resolve(own.Settings);
  }
  device.Table = table_id;
}

void ResolveTable(Table& table, const Settings& instance) {
  Settings& s = table.DeviceConfig.Settings;
  if (s.LogicalUid.empty()) s.LogicalUid = instance.LogicalUid.empty() ? models::kDefaultLogicalUid : instance.LogicalUid;
  table.DeviceConfig.Source = Resolve(KindNamed(s.DriverName) ? s : instance);
  if (s.Interval == 0) s.Interval = instance.Interval != 0 ? instance.Interval : models::kDefaultInterval;
  const SharedText table_id(table.Id);
  for (Device& device : table.Devices) ResolveDevice(device, table_id);
}

}  // namespace

Status ResolveConfig(Config& config) {
  const Settings& instance = config.DeviceConfig.Settings;
  for (Table& table : config.Tables) {
    // A table without devices stays exactly as configured.
    if (table.Devices.empty()) continue;
    ResolveTable(table, instance);
  }
  return {};
}

models::ResolvedSource SourceOf(const models::DeviceConfig& config) {
  if (config.Source) return *config.Source;
  const models::Settings& s = config.Settings;
  // Without resolved fields the back end has to parse the name, and the mask has to be applied to
  // the finished text.
  return {.source = {s.DriverName, s.DataSourceName, std::nullopt}, .maskedDsn = models::MaskDsnText(s.DataSourceName)};
}

bool NamesSource(const models::DeviceConfig& config) {
  // Must test Source first, as SourceOf does: a Source left empty by an unknown kind gives false
  // even though DriverName is set.
  if (config.Source) return !config.Source->source.backend.empty() || !config.Source->source.dsn.empty();
  return !config.Settings.DriverName.empty() || !config.Settings.DataSourceName.empty();
}

}  // namespace rowcast::sources
