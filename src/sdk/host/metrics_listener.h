// MetricsListener: the HTTP listener of the setting `metrics.address`, for
// Prometheus and for whatever supervises the process.
//
//   GET /metrics  the registry's page, text exposition format 0.0.4
//   GET /status   the registry's status page: one JSON object per job and
//                 per queue (metrics::StatusPage)
//   GET /healthz  200 "ok": the process is alive and serving
//   GET /readyz   200 "ok" when the readiness check finds nothing missing,
//                 else 503 with one line of JSON: {"reason":"<what is missing>"}
//
// Anything else is 404. Requests are served by two worker threads, one
// request per connection, within the bounds of http::BoundedServer (heads
// read apart from the workers, 8 KiB lines, 100 headers, 10 s a request, 512
// connections); scrapes are not logged (one line per scrape would only fill
// the log). The pages need no key: the address is meant for
// loopback or a network that only the monitoring reaches.
//
// Ownership and thread-safety: the listener owns its server and thread and
// borrows the registry, which must outlive it; the readiness check is
// called on the listener's threads. Destroying the listener stops it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sdk/base/error.h"
#include "sdk/metrics/metrics.h"

namespace rowcast::http {
class BoundedServer;
}

namespace rowcast::host {

class MetricsListener {
 public:
  // What keeps the process from being ready, or nullopt when it is.
  using Readiness = std::function<std::optional<std::string>()>;

  // Binds `address` ("host:port", ":port" for every interface, "[v6]:port";
  // port 0 picks one) and serves on a thread of its own.
  static Result<std::unique_ptr<MetricsListener>> Start(std::string_view address, const metrics::Registry& registry,
                                                        Readiness ready);

  struct Private {};
  MetricsListener(Private, const metrics::Registry& registry, Readiness ready);  // use Start
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The port bound.
  int port() const { return port_; }

 private:
  const metrics::Registry& registry_;
  const Readiness ready_;
  std::unique_ptr<http::BoundedServer> server_;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace rowcast::host
