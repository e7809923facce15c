// The session tests' use of platform-sim (PlatformSim, tests/support): a
// request sent the way the platform would, across the host's reconnections.
#pragma once

#include <optional>
#include <string>

#include "platform_sim.h"

namespace rowcast::testing {

// Sends `request` (protobuf JSON) on `stream` and waits for the reply event
// to `id`. A request that meets its stream closed, or closing, because the
// driver is reconnecting is lost, as it would be between the platform and
// the driver; it is sent again once the stream has opened anew. Nothing when
// no reply came although the stream stayed open.
std::optional<Json> SendAndWaitForReply(PlatformSim& sim, const std::string& stream, const std::string& id,
                                        const std::string& request);

}  // namespace rowcast::testing
