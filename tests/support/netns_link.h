// NetnsLink: a path to loopback servers that a test can make silent.
//
// A network namespace of the test's own is joined to the test's namespace by
// a veth pair. Forward(port) starts a TCP forwarder whose listening socket
// lives in that namespace, at address(), and whose upstream connections go to
// 127.0.0.1:port here: a client that connects to address() reaches the
// loopback server across the veth link. Silence() takes the link down inside
// the namespace, so that every packet on it is dropped without a word (no
// reset, no acknowledgement, no answer to keepalive probes), as when the
// server's host vanishes; Restore() brings it back. A forwarder that merely
// stopped copying would not do: its kernel would still acknowledge.
//
// Needs CAP_NET_ADMIN (root) and the ip tool (iproute2). Names and addresses
// are derived from the process id, so test processes do not collide.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace rowcast::testing {

class NetnsLink {
 public:
  // Throws std::runtime_error when the namespace or the link cannot be made.
  NetnsLink();
  ~NetnsLink();
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  // The address of the namespace's end of the link.
  const std::string& address() const { return remote_; }
  // Starts a forwarder to 127.0.0.1:`loopback_port`; the port it listens on
  // at address().
  int Forward(int loopback_port);

  void Silence();
  void Restore();

 private:
  class Forwarder;

  std::string ns_, local_if_, remote_if_, local_, remote_;
  std::vector<std::unique_ptr<Forwarder>> forwarders_;
};

}  // namespace rowcast::testing
