// ListenAddress: where a server of this process listens, as a settings key
// gives it: "host:port", ":port" (every interface) or "[v6 address]:port".
// Port 0, or an empty port ("host:", ":"), is one the kernel picks.
#pragma once

#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace rowcast {

// The host and port to bind; an empty host means every interface.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Fails with "listen tcp: address <a>: missing port in address" or
// "... invalid port" (a port outside 0..65535).
Result<ListenAddress> ParseListenAddress(std::string_view address);

}  // namespace rowcast
