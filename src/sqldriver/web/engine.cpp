#include "sqldriver/web/engine.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "sdk/base/duration.h"
#include "sdk/logger/logger.h"

namespace rowcast::web {
namespace {

using Clock = std::chrono::steady_clock;

// When the request that this worker thread serves arrived. A worker serves
// one request from routing to the access-log line, so the thread is the
// request's own place to keep it.
thread_local Clock::time_point request_start;

// Connections waiting to be accepted. The HTTP library listens with a queue
// of 5; a burst of clients beyond that makes the kernel drop handshakes, and
// some of those connections then lose their request.
constexpr int kListenBacklog = 1024;

void AccessLog(const httplib::Request& req, const httplib::Response& res) {
  // A request refused before routing (malformed) has no start of its own.
  const auto took = request_start == Clock::time_point()
                        ? std::chrono::nanoseconds(0)
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - request_start);
  request_start = Clock::time_point();
  logger::Infof("[HTTP] {} | {} | {} | {} {}", res.status, FormatDuration(Duration(took.count())),
                req.remote_addr, req.method, req.path);
}

void Recover(const httplib::Request&, httplib::Response& res, std::exception_ptr) {
  res.status = 500;
  res.body.clear();
  res.headers.clear();
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("listen tcp: address {}: missing port in address", address));
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return Fail(fmt::format("listen tcp: address {}: invalid port", address));
  return ListenAddress{std::string(host), port};
}

Engine::Engine(EngineOptions options) : server_(std::make_unique<httplib::Server>()) {
  const int threads = options.threads > 0 ? options.threads : 1;
  // httplib takes ownership of the queue it is handed.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_start = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->set_exception_handler(Recover);
  server_->set_socket_options([this](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listen_fd_ = fd;
  });
  server_->set_logger(AccessLog);
}

Engine::~Engine() { Stop(); }

void Engine::Get(const std::string& pattern, Handler handler) { Route(false, pattern, std::move(handler)); }
void Engine::Post(const std::string& pattern, Handler handler) { Route(true, pattern, std::move(handler)); }

void Engine::Route(bool post, const std::string& pattern, Handler handler) {
  auto serve = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Exchange ex(req, res);
    try {
      handler(ex);
    } catch (...) {
      // Nothing a handler throws gets past here; the client sees a bare 500.
      res.body.clear();
      res.headers.clear();
      res.status = 500;
      return;
    }
    if (!ex.ended()) res.status = 500;
  };
  if (post) {
    server_->Post(pattern, std::move(serve));
  } else {
    server_->Get(pattern, std::move(serve));
  }
}

Result<int> Engine::Bind(std::string_view address) {
  Result<ListenAddress> where = ParseListenAddress(address);
  if (!where) return Fail(where.error());
  const std::string host = where->host.empty() ? "0.0.0.0" : where->host;
  errno = 0;
  int port = where->port;
  if (port == 0) {
    port = server_->bind_to_any_port(host);
    if (port < 0) port = -1;
  } else if (!server_->bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0)
    return Fail(fmt::format("listen tcp {}: {}", address, errno != 0 ? std::strerror(errno) : "cannot listen"));
  // Listening again on a listening socket only sets its queue length.
  if (listen_fd_ >= 0 && ::listen(listen_fd_, kListenBacklog) != 0)
    return Fail(fmt::format("listen tcp {}: {}", address, std::strerror(errno)));
  return port;
}

Status Engine::Serve() {
  serving_ = true;
  const bool ok = stop_requested_ || server_->listen_after_bind();
  serving_ = false;
  if (!ok) return Fail(std::string("http: the server stopped with an error"));
  return {};
}

void Engine::Stop() {
  stop_requested_ = true;
  // The listener only takes a stop once it runs; Serve may be about to start it.
  while (serving_ && !server_->is_running()) std::this_thread::yield();
  server_->stop();
}

}  // namespace rowcast::web
