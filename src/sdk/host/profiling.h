// ProfilingListener: the optional HTTP listener that serves diagnostics of
// this process under "/debug/pprof/".
//
// Pages:
//   /debug/pprof/          index of the pages below
//   /debug/pprof/threads   one line per thread: id, name, state, CPU time
//   /debug/pprof/memory    resident and virtual memory, allocator statistics
//   /debug/pprof/cmdline   the process arguments, one per line
//   /debug/pprof/profile   a CPU profile in pprof format (gperftools);
//                          ?seconds=N, 1..300, default 30; one at a time
//
// The address is host and port joined with ":"; an empty host is every
// interface (IPv6 and IPv4 on one socket, IPv4 alone where the host has no
// IPv6), an empty port one the kernel picks. The listener runs on a thread
// of its own until the object is destroyed, within the bounds of
// http::BoundedServer (8 KiB lines, 100 headers, 10 s a request, 512
// connections). A listener that cannot start logs "pprof启动: 地址=%s. %v"
// at error level and ends; nothing else is affected.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace rowcast::http {
class BoundedServer;
}

namespace rowcast::host {

// host and port joined with ":"; an IPv6 literal host is put in brackets.
std::string ListenAddress(const std::string& host, const std::string& port);

class ProfilingListener {
 public:
  ProfilingListener(std::string host, std::string port);
  ~ProfilingListener();
  ProfilingListener(const ProfilingListener&) = delete;
  ProfilingListener& operator=(const ProfilingListener&) = delete;

  // The port bound once serving has begun (0 before, or when it could not start).
  int port() const;

 private:
  void Serve();

  const std::string host_;
  const std::string port_;
  std::unique_ptr<http::BoundedServer> server_;
  std::atomic<int> port_bound_{0};
  std::jthread thread_;
};

}  // namespace rowcast::host
