// A preview service running on a loopback port of its own for one test, and
// a client that talks to it over real HTTP.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sqldriver/preview/preview.h"

namespace rowcast::services::testing {

class RunningPreview {
 public:
  // Serves on 127.0.0.1 (a port the kernel picks) with `api_key`.
  explicit RunningPreview(std::string api_key, int threads = 64);
  // Serves with `options` as given (their address should pick port 0).
  explicit RunningPreview(PreviewOptions options);
  ~RunningPreview();
  RunningPreview(const RunningPreview&) = delete;
  RunningPreview& operator=(const RunningPreview&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  // POST /sqlFeed/preview with `body`; `authorization` is the header's value
  // (none when absent). Throws when no reply arrives.
  httplib::Result Post(const std::string& body, const std::optional<std::string>& authorization) const;
  httplib::Result Get(const std::string& path) const;

 private:
  PreviewServer server_;
  int port_ = 0;
  std::thread thread_;
};

// A plain TCP connection to a loopback port, for requests that an HTTP client
// would not send: slow, partial or oversized ones.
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

// The process's peak resident memory since the last ResetPeakRss, in bytes.
std::size_t PeakRss();
void ResetPeakRss();

}  // namespace rowcast::services::testing
