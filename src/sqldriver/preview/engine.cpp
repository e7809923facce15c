#include "sqldriver/preview/engine.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// Whether the request this worker thread serves left (some of) its body
// unread. Its connection is closed after the reply then: the rest of the
// body would be taken for the next request.
thread_local bool body_left_unread = false;

// The connection of the request that this worker thread serves.
thread_local int request_socket = -1;

// Whether the client has closed or reset `fd`; never blocks.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waits up to `timeout` for `events` on `fd`.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// The numeric address and port that `name_of` (getpeername or getsockname) gives for `fd`.
template <class NameOf>
void AddressOf(NameOf name_of, int fd, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (name_of(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host.data(), host.size(), service.data(), service.size(),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host.data();
  port = std::atoi(service.data());
}

// One request on a connection. Reads give up at the request's deadline,
// however the client spaces its bytes; writes wait for room up to
// `write_timeout` each.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, Clock::time_point deadline, std::chrono::milliseconds write_timeout)
      : fd_(fd), deadline_(deadline), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return WaitFor(fd_, POLLIN, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()));
  }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (next_ == end_) {
      if (!is_readable()) return -1;
      ssize_t got = 0;
      do {
        got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      next_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(size, end_ - next_);
    std::memcpy(ptr, buffer_.data() + next_, n);
    next_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(::getpeername, fd_, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(::getsockname, fd_, ip, port); }
  int socket() const override { return fd_; }

 private:
  const int fd_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds write_timeout_;
  // Bytes received but not yet handed out: the head is read a byte at a time.
  std::array<char, 4096> buffer_{};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

// httplib's server with a deadline for each request. The library bounds each
// read, not the request: a client sending a byte now and then would hold a
// worker for ever, and with every worker held nobody else is served.
class DeadlineServer final : public httplib::Server {
 public:
  explicit DeadlineServer(std::chrono::milliseconds request_timeout) : request_timeout_(request_timeout) {}

 private:
  // The library's own loop over the requests of a connection, with a stream
  // that keeps the deadline.
  bool process_and_close_socket(int fd) override {
    for (std::size_t left = keep_alive_max_count_; left > 0 && NextRequestArrives(fd); --left) {
      RequestStream stream(fd, Clock::now() + request_timeout_, std::chrono::seconds(write_timeout_sec_));
      body_left_unread = false;
      request_socket = fd;
      bool closed = false;
      if (!process_request(stream, left == 1, closed, nullptr) || closed || body_left_unread) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return true;
  }

  // Whether a request starts within the keep-alive time; false as soon as the server stops.
  bool NextRequestArrives(int fd) const {
    const auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET && Clock::now() < until)
      if (WaitFor(fd, POLLIN, std::chrono::milliseconds(10))) return true;
    return false;
  }

  const std::chrono::milliseconds request_timeout_;
};

Error BodyTooLarge() { return NewResponse(413, 413, Value(), "请求体过大").AsError(); }

// The body of `req`: refused unread when its declared length is above
// `limit`; a body without one (chunked) is refused once it passes the limit.
Result<std::string> ReadBody(const httplib::Request& req, const httplib::ContentReader& content, std::size_t limit) {
  if (req.get_header_value<std::uint64_t>("Content-Length") > limit) return Fail(BodyTooLarge());
  std::string body;
  bool too_large = false;
  const bool read = content([&](const char* data, std::size_t size) {
    too_large = body.size() + size > limit;
    if (!too_large) body.append(data, size);
    return !too_large;
  });
  if (too_large) return Fail(BodyTooLarge());
  if (!read) return Fail(std::string("http: the request body could not be read"));
  body_left_unread = false;
  return body;
}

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

Engine::Engine(EngineOptions options)
    : server_(std::make_unique<DeadlineServer>(options.request_timeout)), max_body_(options.max_body) {
  const int threads = options.threads > 0 ? options.threads : 1;
  // httplib takes ownership of the queue it is handed.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_start = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->set_exception_handler(Recover);
  // Bodies of requests that no POST route reads: beyond the limit they are refused.
  server_->set_payload_max_length(max_body_);
  server_->set_socket_options([this](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // "::" takes IPv4 clients too (fails harmlessly on an IPv4 socket).
    int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    listen_fd_ = fd;
  });
  server_->set_logger(AccessLog);
}

Engine::~Engine() { Stop(); }

void Engine::Get(const std::string& pattern, Handler handler) { Route(false, pattern, std::move(handler)); }
void Engine::Post(const std::string& pattern, Handler handler) { Route(true, pattern, std::move(handler)); }

void Engine::Route(bool post, const std::string& pattern, Handler handler) {
  auto serve = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                              Exchange::BodyReader read_body) {
    Exchange ex(req, res, {}, std::move(read_body), [fd = request_socket] { return PeerClosed(fd); });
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
    // The handler reads the body when it asks for it: a request refused on
    // its head (a missing key) is answered without reading the body.
    server_->Post(pattern, [serve = std::move(serve), limit = max_body_](const httplib::Request& req,
                                                                         httplib::Response& res,
                                                                         const httplib::ContentReader& content) {
      body_left_unread = true;
      serve(req, res, [&] { return ReadBody(req, content, limit); });
      if (body_left_unread) res.set_header("Connection", "close");
    });
  } else {
    server_->Get(pattern, [serve = std::move(serve)](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, {});
    });
  }
}

Result<int> Engine::Bind(std::string_view address) {
  Result<ListenAddress> where = ParseListenAddress(address);
  if (!where) return Fail(where.error());
  errno = 0;
  int port = -1;
  if (!where->host.empty()) {
    port = BindTo(where->host, where->port);
  } else {
    // Every interface: IPv6 and IPv4 on one socket, IPv4 alone where the
    // host has no IPv6.
    port = BindTo("::", where->port);
    if (port < 0) port = BindTo("0.0.0.0", where->port);
  }
  if (port < 0)
    return Fail(fmt::format("listen tcp {}: {}", address, errno != 0 ? std::strerror(errno) : "cannot listen"));
  // Listening again on a listening socket only sets its queue length.
  if (listen_fd_ >= 0 && ::listen(listen_fd_, kListenBacklog) != 0)
    return Fail(fmt::format("listen tcp {}: {}", address, std::strerror(errno)));
  return port;
}

int Engine::BindTo(const std::string& host, int port) {
  if (port == 0) return std::max(server_->bind_to_any_port(host), -1);
  return server_->bind_to_port(host, port) ? port : -1;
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
