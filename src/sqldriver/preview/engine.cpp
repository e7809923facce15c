#include "sqldriver/preview/engine.h"

#include <httplib.h>
#include <poll.h>

#include <chrono>
#include <cstdint>

#include "sdk/base/duration.h"
#include "sdk/http/bounded_server.h"
#include "sdk/logger/logger.h"

namespace rowcast::preview {
namespace {

using Clock = std::chrono::steady_clock;

// When the request that this worker thread serves arrived. A worker serves
// one request from routing to the access-log line, so the thread is the
// request's own place to keep it.
thread_local Clock::time_point request_start;

// Whether the request this worker thread serves left (some of) its body
// unread. Its connection is closed after the reply then: the rest of the
// body would be taken for the next request.
thread_local bool body_left_unread = false;

// Whether the client has closed or reset `fd`; never blocks.
bool PeerClosed(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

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

// The listener's bounds with this engine's workers and request time.
http::Limits LimitsOf(const EngineOptions& options) {
  http::Limits limits;
  limits.workers = options.threads > 0 ? options.threads : 1;
  limits.request_timeout = options.request_timeout;
  return limits;
}

}  // namespace

Engine::Engine(EngineOptions options)
    : server_(std::make_unique<http::BoundedServer>(LimitsOf(options))), max_body_(options.max_body) {
  server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_start = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->set_exception_handler(Recover);
  // Bodies of requests that no POST route reads: beyond the limit they are refused.
  server_->set_payload_max_length(max_body_);
  server_->set_logger(AccessLog);
}

Engine::~Engine() { Stop(); }

void Engine::Get(const std::string& pattern, Handler handler) { Route(false, pattern, std::move(handler)); }
void Engine::Post(const std::string& pattern, Handler handler) { Route(true, pattern, std::move(handler)); }

void Engine::Route(bool post, const std::string& pattern, Handler handler) {
  auto serve = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                              Exchange::BodyReader read_body) {
    Exchange ex(req, res, {}, std::move(read_body), [fd = http::BoundedServer::CurrentSocket()] { return PeerClosed(fd); });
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

Result<int> Engine::Bind(std::string_view address) { return server_->Bind(address); }

Status Engine::Serve() { return server_->Serve(); }

void Engine::Stop() { server_->Stop(); }

}  // namespace rowcast::preview
