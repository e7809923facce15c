#include "sdk/platform/settings.h"

namespace rowcast::platform {

void DescribeKeys(GrpcSettings& g, const settings::KeyVisit& key) {
  key({"driverGrpc.host", ROWCAST_KEY_FIELD("DriverGrpc.", g, Host), "driver", "platform driver service host"});
  key({"driverGrpc.port", ROWCAST_KEY_FIELD("DriverGrpc.", g, Port), "9224", "its port"});
  key({"driverGrpc.health.requestTime", ROWCAST_KEY_FIELD("DriverGrpc.", g, Health.RequestTime), "10s",
       "deadline of one health check"});
  key({"driverGrpc.health.retry", ROWCAST_KEY_FIELD("DriverGrpc.", g, Health.Retry), "3",
       "extra health-check attempts"});
  key({"driverGrpc.waitTime", ROWCAST_KEY_FIELD("DriverGrpc.", g, WaitTime), "5s",
       "pause between reconnects, checks and stream reopenings"});
  key({"driverGrpc.timeout", ROWCAST_KEY_FIELD("DriverGrpc.", g, Timeout), "600s",
       "deadline of connection set-up and of each platform request"});
  key({"driverGrpc.limit", ROWCAST_KEY_FIELD("DriverGrpc.", g, Limit), "100", "largest gRPC message, in MiB"});
}

}  // namespace rowcast::platform
