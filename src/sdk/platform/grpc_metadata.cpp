#include "sdk/platform/grpc_metadata.h"

#include <grpcpp/client_context.h>

#include <cctype>

#include "sdk/base/ascii.h"

namespace rowcast::platform {
namespace {

inline constexpr ContextKey kOutgoingMetadataKey{"outgoing metadata"};

// gRPC refuses upper-case metadata keys; the wire form is lower case.
std::string WireKey(std::string_view key) { return ascii::ToLower(key); }

}  // namespace

std::string HexText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

Context GetGrpcContext(const Context& ctx, std::string_view serviceId, std::string_view projectId,
                       std::string_view driverId, std::string_view driverName) {
  Metadata md{
      {WireKey(kServiceIdKey), HexText(serviceId)},
      {WireKey(kProjectIdKey), HexText(projectId)},
      {WireKey(kDriverIdKey), HexText(driverId)},
      {WireKey(kDriverNameKey), HexText(driverName)},
  };
  return ctx.WithValue(kOutgoingMetadataKey, std::move(md));
}

const Metadata* OutgoingMetadata(const Context& ctx) { return ctx.Value<Metadata>(kOutgoingMetadataKey); }

void AttachMetadata(const Context& ctx, grpc::ClientContext& call) {
  if (const Metadata* md = OutgoingMetadata(ctx))
    for (const auto& [key, value] : *md) call.AddMetadata(key, value);
}

}  // namespace rowcast::platform
