// BoundedServer: the HTTP server of this process's listeners (the preview
// service, the metrics and health pages, the profiling pages): cpp-httplib's
// routing and replies, with a connection handling of our own that slow,
// oversized or numerous clients cannot exhaust.
//
// How a connection is served:
//  - One thread accepts connections and reads every connection's request
//    head, without blocking, until the head is whole. A client that sends
//    slowly holds a descriptor and a buffer of at most its head's bound,
//    never a worker, and never keeps others from being accepted.
//  - A whole head goes to one of `workers` threads, which hand it to the
//    library (routing, body, reply). A kept-alive connection comes back to
//    the reading thread to wait for its next request.
//
// Bounds (Limits):
//  - a request line over max_line bytes is answered 414, a header line over
//    max_line, more than max_headers header lines or a head over max_head
//    bytes 431; the connection is closed then, and nothing more is kept;
//  - a request has request_timeout from its first byte to its last (head and
//    body); a connection waits idle_timeout for a request to begin; either
//    running out closes the connection;
//  - at most max_connections are open at once. When a new one would pass
//    the bound, the connection that has waited longest for its head is
//    closed to make room; when every open connection has a whole request,
//    the new one is answered 503 and closed at once;
//  - each write of a reply waits write_timeout at most for the client to
//    take bytes.
//
// Use: make the server, add routes with the library's Get/Post (never its
// own bind/listen/stop), Bind, then Serve on a thread (blocks until Stop).
// Thread-safety: routes are added before Bind; Stop may be called from any
// thread at any time, also before Serve runs; Serve runs once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/unique_fd.h"
#include "sdk/http/request_head.h"

namespace rowcast::http {

struct Limits {
  HeadLimits head;  // request line, header lines, header count, whole head
  // From the first byte of a request to its last; the connection is closed when it runs out.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // How long a connection may wait for its (next) request to begin.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
  // How long each write of a reply may wait for the client to make room.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  std::size_t max_connections = 512;  // open at once
  int workers = 4;                    // requests handled at once
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(Limits limits = {});
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Binds `address` ("host:port", ":port" or "[v6]:port"; an empty host is
  // every interface: "::" taking IPv4 clients as well, or 0.0.0.0 where the
  // host has no IPv6; port 0 or an empty port picks one). Returns the port
  // bound. Fails with "listen tcp <address>: <reason>".
  Result<int> Bind(std::string_view address);
  // Serves until Stop. REQUIRES: Bind succeeded.
  Status Serve();
  // Ends Serve (at once when it has not begun); requests being handled finish first.
  void Stop();

  // The socket of the request that the calling worker thread is handling
  // (-1 outside a handler): a handler that works long may watch it to see
  // whether its client has gone.
  static int CurrentSocket();

  struct Connection;  // one client connection, defined where it is served

 private:
  class Loop;

  const Limits limits_;
  UniqueFd listen_fd_;
  UniqueFd wake_fd_;  // an eventfd that ends the reading thread's wait
  std::atomic<bool> stop_requested_{false};
};

}  // namespace rowcast::http
