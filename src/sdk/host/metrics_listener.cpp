/*
 * Serves the metrics page, the status page and two probes over HTTP from one bounded server. The
 * constructor registers the routes, Start binds the address and launches the serving thread, and
 * the destructor stops the server and joins that thread. Pages are produced afresh for each
 * request from the registry and the readiness callback.
 */
#include "sdk/host/metrics_listener.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sdk/http/bounded_server.h"

namespace rowcast::host {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kExposition = "text/plain; version=0.0.4; charset=utf-8";

// Scrapes and probes are short: two workers answer them; slow clients wait
// apart from the workers, within the listener's bounds.
http::Limits MetricsLimits() {
  http::Limits limits;
  limits.workers = 2;
  return limits;
}

}  // namespace

MetricsListener::MetricsListener(Private, const metrics::Registry& registry, Readiness ready)
    : registry_(registry), ready_(std::move(ready)), server_(std::make_unique<http::BoundedServer>(MetricsLimits())) {
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry_.Scrape(), kExposition);
  });
  server_->Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry_.Status(), "application/json");
  });
  // Does not consult the readiness check, so a process that is up but not ready answers 200 here
  // and 503 on /readyz.
  server_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", kText); });
  server_->Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    // An empty callback counts as ready.
    std::optional<std::string> missing = ready_ ? ready_() : std::nullopt;
    if (!missing) return res.set_content("ok\n", kText);
    res.status = 503;
    res.set_content(nlohmann::json{{"reason", *missing}}.dump() + "\n", "application/json");
  });
  // One request per connection: a scraper does not need more.
  server_->set_keep_alive_max_count(1);
}

MetricsListener::~MetricsListener() {
  // Stop has to come before the join, which waits for Serve to return.
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(std::string_view address,
                                                                const metrics::Registry& registry, Readiness ready) {
  auto listener = std::make_unique<MetricsListener>(Private{}, registry, std::move(ready));
  // Binding happens on the caller's thread, so an address in use comes back as an error from Start
  // and no thread is started.
  Result<int> port = listener->server_->Bind(address);
  if (!port) return Fail(port.error());
  listener->port_ = *port;
  // The raw server pointer stays valid for the thread's whole life, because the destructor joins
  // before server_ is destroyed.
  listener->thread_ = std::jthread([server = listener->server_.get()] { (void)server->Serve(); });
  return listener;
}

}  // namespace rowcast::host
