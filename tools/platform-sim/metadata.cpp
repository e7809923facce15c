/*
 * Judges the metadata a host attaches to a stream it opens. CheckStreamMetadata copies the
 * application entries into a report as they came, then looks up the four wanted keys and decodes
 * each value with DecodeLowerHex. No state outlives a call.
 */
#include "metadata.h"

#include <array>

namespace rowcast::platform_sim {
namespace {

int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Entries every gRPC client library adds on its own.
bool IsTransportKey(std::string_view key) {
  return key.starts_with("grpc-") || key.starts_with(":") || key == "user-agent" || key == "te" ||
         key == "content-type";
}

// A value that does not decode fails even when no expected text was given; only the comparison is
// optional.
bool ValueMatches(const std::string& hex, const std::optional<std::string>& expected) {
  auto text = DecodeLowerHex(hex);
  return text && (!expected || *text == *expected);
}

}  // namespace

std::optional<std::string> DecodeLowerHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string text;
  text.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = LowerHexDigit(hex[i]);
    int low = LowerHexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half of the byte: "4a" gives 4 * 16 + 10 = 74, the letter J.
    text.push_back(static_cast<char>(high * 16 + low));
  }
  return text;
}

MetadataReport CheckStreamMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
                                   const ExpectedMetadata& expected) {
  MetadataReport report;
  bool repeated = false;
  for (const auto& [key_ref, value_ref] : metadata) {
    std::string key(key_ref.data(), key_ref.size());
    if (IsTransportKey(key)) continue;
    // Must come before the emplace, which keeps the first value of a repeated key and drops the
    // later one without a trace.
    repeated |= report.entries.contains(key);
    report.entries.emplace(std::move(key), std::string(value_ref.data(), value_ref.size()));
  }
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> wanted{{
      {"serviceid", &expected.service_id},
      {"projectid", &expected.project_id},
      {"driverid", &expected.driver_id},
      {"drivername", &expected.driver_name},
  }};
  // The size check rules out extra keys and the lookups below rule out missing ones, so together
  // they demand exactly the wanted set.
  report.ok = !repeated && report.entries.size() == wanted.size();
  for (const auto& [key, value] : wanted) {
    auto it = report.entries.find(std::string(key));
    report.ok = report.ok && it != report.entries.end() && ValueMatches(it->second, *value);
  }
  return report;
}

}  // namespace rowcast::platform_sim
