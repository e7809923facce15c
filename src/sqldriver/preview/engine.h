// Engine: a small HTTP server with routes and the default middleware every
// request passes through:
//  - one access-log line per request at information level through rowcast's
//    logger: status, duration, client address, method and path (never the
//    query, headers or body, which may hold credentials);
//  - recovery: a handler that throws, or returns without replying, is
//    answered with status 500 and an empty body.
// A request that no route matches gets status 404.
//
// Use: make an Engine, add routes, Bind to an address, then Serve (blocks
// until Stop or a listener failure). Requests whose head is whole are served
// by a fixed pool of worker threads; heads are read apart from them.
//
// Limits, so that slow or hostile clients cannot take the workers or the
// memory: those of http::BoundedServer (request line and headers 8 KiB
// each, 100 headers, a 64 KiB head, 512 connections), with request_timeout
// from the first byte of a request to its last, else the connection is
// closed; a POST handler reads the body only when it asks for it
// (Exchange::body), and a body above max_body is refused with 413 (unread
// when its length is declared).
//
// Thread-safety: routes are added before Bind. Stop may be called from any
// thread at any time; Serve runs on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/listen_address.h"
#include "sqldriver/preview/http_reply.h"

namespace rowcast::http {
class BoundedServer;
}

namespace rowcast::preview {

// An empty host binds every interface: "::" taking IPv4 clients as well,
// or 0.0.0.0 where the host has no IPv6.
using rowcast::ListenAddress;
using rowcast::ParseListenAddress;

struct EngineOptions {
  int threads = 64;  // worker threads serving requests whose head is whole
  // Time a client has, from the first byte of a request, to send its head
  // and body; the connection is closed when it runs out.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::size_t max_body = 1 << 20;  // larger bodies are refused with 413
};

class Engine {
 public:
  using Handler = std::function<void(Exchange&)>;

  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // `pattern` is a path, or a regular expression for a family of paths.
  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);

  // Binds `address` (see ParseListenAddress); returns the port bound, which
  // tells the port picked for port 0.
  Result<int> Bind(std::string_view address);
  // Serves until Stop; the error when the listener fails. REQUIRES: Bind succeeded.
  Status Serve();
  // Ends Serve; harmless when not serving.
  void Stop();

 private:
  void Route(bool post, const std::string& pattern, Handler handler);

  std::unique_ptr<http::BoundedServer> server_;
  const std::size_t max_body_;
};

}  // namespace rowcast::preview
