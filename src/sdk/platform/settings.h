// The platform session's settings record: the `driverGrpc.*` keys of the
// connection and the identity the session presents (service, project,
// driver). The host fills it from its own settings and hands it to the
// session, which reads nothing else of them.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/base/duration.h"
#include "sdk/base/settings_key.h"

namespace rowcast::platform {

struct HealthSettings {
  Duration RequestTime{0};
  std::int64_t Retry = 0;
};

// The platform connection: the `driverGrpc.*` keys.
struct GrpcSettings {
  std::string Host;
  std::int64_t Port = 0;
  HealthSettings Health;
  Duration WaitTime{0};
  Duration Timeout{0};
  std::int64_t Limit = 0;  // mebibytes

  // Largest message, in bytes, sent or received on the platform connection.
  std::int64_t LimitBytes() const { return Limit * 1'048'576; }
};

// The `driverGrpc.*` keys bound to `g`, their field paths under "DriverGrpc.".
void DescribeKeys(GrpcSettings& g, const settings::KeyVisit& key);

struct DriverIdentity {
  std::string ID;
  std::string Name;
};

// Everything the session reads of the settings.
struct Settings {
  std::string ServiceID;
  std::string Project;
  DriverIdentity Driver;
  GrpcSettings Grpc;
};

}  // namespace rowcast::platform
