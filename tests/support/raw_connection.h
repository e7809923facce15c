// A plain TCP connection to a loopback port, for requests that an HTTP client
// would not send: slow, partial or oversized ones.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace rowcast::testing {

class RawConnection {
 public:
  // Connects to `host` ("127.0.0.1" or "::1"); throws when it cannot.
  RawConnection(const std::string& host, int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes`; false once the peer has closed or reset.
  bool Send(std::string_view bytes);
  // Tells the peer that nothing more will be sent (half-close); it can still answer.
  void EndSending();
  // Everything the peer sends until it closes the connection or `wait` ends.
  std::string ReadUntilClosed(std::chrono::milliseconds wait);
  // Whether the peer closed the connection within `wait` (bytes it sends first are dropped).
  bool ClosedWithin(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

}  // namespace rowcast::testing
