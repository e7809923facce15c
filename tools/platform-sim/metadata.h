// Checks the metadata a driver host attaches when it opens a stream: exactly
// the keys "serviceid", "projectid", "driverid" and "drivername" (gRPC keys
// travel in lower case), each value the lower-case hexadecimal form of the
// text's bytes, and, where the simulator was given the expected identity,
// that the value decodes to it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/string_ref.h>

#include "event_log.h"
#include "options.h"

namespace rowcast::platform_sim {

// The bytes written as `hex`: two lower-case digits per byte. Nothing for
// an odd length or any other character (upper-case digits included).
std::optional<std::string> DecodeLowerHex(std::string_view hex);

// Reports the application metadata of a stream opening (transport entries
// such as "user-agent" and "grpc-*" left out) and whether it is correct.
MetadataReport CheckStreamMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
                                   const ExpectedMetadata& expected);

}  // namespace rowcast::platform_sim
