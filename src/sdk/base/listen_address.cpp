/*
 * Splits a listen address into host and port purely as text; the host is neither checked nor
 * resolved.
 */
#include "sdk/base/listen_address.h"

#include <charconv>

#include <fmt/format.h>

namespace rowcast {

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  // The last colon, because a v6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("listen tcp: address {}: missing port in address", address));
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // An empty port, as in "host:" or ":", is one the kernel picks.
  if (port_text.empty()) return ListenAddress{std::string(host), 0};
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops without error at the first non-digit, so only the end check rejects "80x";
  // "-1" parses and fails the range check.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return Fail(fmt::format("listen tcp: address {}: invalid port", address));
  return ListenAddress{std::string(host), port};
}

}  // namespace rowcast
