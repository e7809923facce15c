// Stream metadata: the identity the host attaches to every stream it opens
// on the platform's DriverService.
//
// Four entries — service id, project id, driver id and driver name — each
// value the lower-case hexadecimal form of the text's UTF-8 bytes, so that
// any text (Chinese driver names included) travels as plain ASCII. Keys
// travel in lower case, as gRPC metadata keys always do.
//
// The entries ride on a request context (GetGrpcContext) until the session
// copies them onto the gRPC call it opens (AttachMetadata).
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/context.h"

namespace grpc {
class ClientContext;
}

namespace rowcast::platform {

// Outgoing metadata: key/value pairs in the order they are sent.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The metadata keys, as the platform names them.
inline constexpr const char* kServiceIdKey = "serviceId";
inline constexpr const char* kProjectIdKey = "projectId";
inline constexpr const char* kDriverIdKey = "driverId";
inline constexpr const char* kDriverNameKey = "driverName";

// Two lower-case hexadecimal digits per byte, most significant first:
// "ab" -> "6162".
std::string HexText(std::string_view text);

// A context that carries the four stream metadata entries built from the
// arguments; whatever outgoing metadata `ctx` had is replaced.
Context GetGrpcContext(const Context& ctx, std::string_view serviceId, std::string_view projectId,
                       std::string_view driverId, std::string_view driverName);

// The outgoing metadata carried by `ctx`, or nullptr.
const Metadata* OutgoingMetadata(const Context& ctx);

// Adds the outgoing metadata of `ctx` (if any) to a call about to start.
void AttachMetadata(const Context& ctx, grpc::ClientContext& call);

}  // namespace rowcast::platform
