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

#include "process_figures.h"
#include "raw_connection.h"
#include "sqldriver/preview/preview.h"

namespace rowcast::preview::testing {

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

using rowcast::testing::PeakRss;
using rowcast::testing::RawConnection;
using rowcast::testing::ResetPeakRss;

}  // namespace rowcast::preview::testing
