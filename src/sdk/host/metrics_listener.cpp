#include "sdk/host/metrics_listener.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sdk/base/listen_address.h"

namespace rowcast::host {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kExposition = "text/plain; version=0.0.4; charset=utf-8";

// The port bound on `host` (`port` 0: one the kernel picks), or -1.
int BindTo(httplib::Server& server, const std::string& host, int port) {
  if (port == 0) return std::max(server.bind_to_any_port(host), -1);
  return server.bind_to_port(host, port) ? port : -1;
}

}  // namespace

MetricsListener::MetricsListener(Private, const metrics::Registry& registry, Readiness ready)
    : registry_(registry), ready_(std::move(ready)), server_(std::make_unique<httplib::Server>()) {
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry_.Scrape(), kExposition);
  });
  server_->Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry_.Status(), "application/json");
  });
  server_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", kText); });
  server_->Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    std::optional<std::string> missing = ready_ ? ready_() : std::nullopt;
    if (!missing) return res.set_content("ok\n", kText);
    res.status = 503;
    res.set_content(nlohmann::json{{"reason", *missing}}.dump() + "\n", "application/json");
  });
  // One request per connection: a scraper's idle keep-alive connection must
  // not hold one of the two workers while a probe waits.
  server_->set_keep_alive_max_count(1);
  server_->set_socket_options([](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // "::" takes IPv4 clients too (fails harmlessly on an IPv4 socket).
    int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  });
}

MetricsListener::~MetricsListener() {
  stop_requested_ = true;
  // The server only takes a stop once it runs; Serve may be about to start it.
  while (serving_ && !server_->is_running()) std::this_thread::yield();
  server_->stop();
}

void MetricsListener::Serve() {
  serving_ = true;
  if (!stop_requested_) server_->listen_after_bind();
  serving_ = false;
}

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(std::string_view address,
                                                                const metrics::Registry& registry, Readiness ready) {
  Result<ListenAddress> where = ParseListenAddress(address);
  if (!where) return Fail(where.error());
  auto listener = std::make_unique<MetricsListener>(Private{}, registry, std::move(ready));
  httplib::Server& server = *listener->server_;
  errno = 0;
  int port = -1;
  if (!where->host.empty()) {
    port = BindTo(server, where->host, where->port);
  } else {
    // Every interface: IPv6 and IPv4 on one socket, IPv4 alone where the host has no IPv6.
    port = BindTo(server, "::", where->port);
    if (port < 0) port = BindTo(server, "0.0.0.0", where->port);
  }
  if (port < 0)
    return Fail(fmt::format("listen tcp {}: {}", address, errno != 0 ? std::strerror(errno) : "cannot listen"));
  listener->port_ = port;
  listener->thread_ = std::jthread([l = listener.get()] { l->Serve(); });
  return listener;
}

}  // namespace rowcast::host
