// Resolution: completing a freshly decoded configuration before any pool is
// opened. Id columns and intervals get their defaults, each device learns its
// table, and each table and device with database settings of its own gets the
// data source it reads from, kept beside its settings (DeviceConfig::Source);
// the settings themselves stay as configured.
//
// Pure functions; callable from any thread.
#pragma once

#include "sdk/base/error.h"
#include "sqldriver/models/models.h"

namespace rowcast::sources {

// Completes a decoded configuration in place. Always succeeds.
//  - A table without devices stays as configured: its source is its
//    DriverName and DataSourceName as they stand.
//  - A table with devices gets the id column "deviceId" (or the instance's)
//    when it names none, the interval of the instance (or 5) when its own is
//    0, and the source its own kind names, or else the instance's kind.
//  - A device whose DriverName is set gets the interval 5 when its own is 0
//    (never its table's) and the source its kind names: none when the kind is
//    unknown. A device without a DriverName stays as configured.
// (Once models::Models2Devices.)
Status ResolveConfig(models::Config& config);

// The data source of a table or a device: the one resolution found, or
// where resolution left the settings as configured, their DriverName as the
// back-end name and their DataSourceName as the name, connected to by
// parsing it.
models::ResolvedSource SourceOf(const models::DeviceConfig& config);

// Whether SourceOf(config) names a back end or a data source. Copies
// nothing: cheap enough for every row a job reads.
bool NamesSource(const models::DeviceConfig& config);

}  // namespace rowcast::sources
