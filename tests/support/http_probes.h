// Hostile HTTP clients for the tests of the process's listeners: one that
// sends an endless line, and a crowd that trickles its heads; and a request
// sent by hand whose reply is awaited with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "raw_connection.h"

namespace rowcast::testing {

// What a listener did with a probe.
struct ProbeOutcome {
  std::string reply;    // every byte it sent back
  bool closed = false;  // whether it closed the connection within the wait
};

// Sends `prefix`, then `bytes` bytes of 'x' with no newline, to loopback
// `port`, from a thread of its own, while reading the reply; waits up to
// `wait` for the listener to close the connection.
ProbeOutcome SendEndlessLine(int port, const std::string& prefix, std::size_t bytes,
                             std::chrono::milliseconds wait = std::chrono::seconds(30));

// A GET of `path` by hand, asking the listener to close the connection
// after its reply.
std::string GetRequest(const std::string& path);

// Sends `request` whole to loopback `port` and returns what comes back until
// the listener closes the connection or `wait` ends.
std::string Exchange(int port, const std::string& request, std::chrono::milliseconds wait);

// `count` connections to loopback `port` that send `head` one byte at a time,
// one byte on each connection every `interval`, until destroyed.
class TricklingClients {
 public:
  TricklingClients(int port, std::size_t count, std::string head, std::chrono::milliseconds interval);
  ~TricklingClients();
  TricklingClients(const TricklingClients&) = delete;
  TricklingClients& operator=(const TricklingClients&) = delete;

  // How many of the connections the listener has closed within `wait` (all waited on together).
  std::size_t ClosedWithin(std::chrono::milliseconds wait);

 private:
  void Trickle(std::stop_token stop);

  std::vector<std::unique_ptr<RawConnection>> connections_;
  const std::string head_;
  const std::chrono::milliseconds interval_;
  std::jthread thread_;
};

}  // namespace rowcast::testing
