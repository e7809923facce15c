// The database driver under the names its first callers knew it by
// (services::Client, ClientOptions, NewClient); new code includes
// database_driver.h and uses DatabaseDriver.
#pragma once

#include <memory>
#include <utility>

#include "sqldriver/services/database_driver.h"

namespace rowcast::services {

using Client = DatabaseDriver;
using ClientOptions = DriverOptions;

inline std::shared_ptr<DatabaseDriver> NewClient(DriverOptions options = {}) {
  return NewDatabaseDriver(std::move(options));
}

}  // namespace rowcast::services
