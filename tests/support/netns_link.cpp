#include "netns_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "sdk/base/unique_fd.h"

namespace rowcast::testing {
namespace {

// Runs the ip tool with `args`; true when it succeeded.
bool Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  try {
    // Quiet: a failure that matters is thrown with the command.
    ChildProcess ip(std::move(args), {.out = Output::kInherit, .err = Output::kDiscard});
    return ip.Wait(std::chrono::minutes(1)) == 0;
  } catch (const std::runtime_error&) {
    return false;  // no ip tool
  }
}

void MustIp(std::vector<std::string> args) {
  std::string shown = "ip";
  for (const std::string& a : args) shown += " " + a;
  if (!Ip(std::move(args))) throw std::runtime_error("NetnsLink: `" + shown + "` failed");
}

sockaddr_in Ipv4(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A listening socket at `address` (any port) inside the namespace `ns`: made
// by a thread of its own that joins the namespace, since a socket stays in
// the namespace it was made in and the test's threads must stay in theirs.
UniqueFd ListenIn(const std::string& ns, const std::string& address) {
  UniqueFd listener;
  std::string failure;
  std::thread([&] {
    UniqueFd ns_fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns_fd || ::setns(ns_fd.get(), CLONE_NEWNET) != 0) {
      failure = "cannot join the namespace";
      return;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Ipv4(address, 0);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) {
      failure = "cannot listen at " + address;
      return;
    }
    listener = std::move(fd);
  }).join();
  if (!listener) throw std::runtime_error("NetnsLink: " + failure);
  return listener;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// Copies what one side sends to the other; false when a side has closed.
bool Copy(int from, int to) {
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t m = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace

// Accepts in the namespace and copies each connection to and from its own
// upstream connection, until the forwarder goes.
class NetnsLink::Forwarder {
 public:
  Forwarder(UniqueFd listener, int upstream_port)
      : listener_(std::move(listener)),
        upstream_port_(upstream_port),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        accepting_([this] { AcceptLoop(); }) {}
  ~Forwarder() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    accepting_.join();
    for (std::thread& t : pumps_) t.join();
  }

  int port() const { return PortOf(listener_.get()); }

 private:
  // Waits until one of `fds` is readable; false once the forwarder stops.
  template <std::size_t N>
  bool Await(std::array<pollfd, N>& fds) const {
    fds[0] = {stop_.get(), POLLIN, 0};
    for (std::size_t i = 1; i < N; ++i) fds[i].revents = 0;
    while (::poll(fds.data(), N, -1) < 0) {
    }
    return fds[0].revents == 0;
  }

  void AcceptLoop() {
    std::array<pollfd, 2> fds{pollfd{}, pollfd{listener_.get(), POLLIN, 0}};
    while (Await(fds)) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a = Ipv4("127.0.0.1", upstream_port_);
      if (!client || !upstream || ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      pumps_.emplace_back([this, c = std::move(client), u = std::move(upstream)] { Pump(c.get(), u.get()); });
    }
  }

  void Pump(int client, int upstream) const {
    std::array<pollfd, 3> fds{pollfd{}, pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}};
    while (Await(fds)) {
      if ((fds[1].revents != 0 && !Copy(client, upstream)) || (fds[2].revents != 0 && !Copy(upstream, client))) return;
    }
  }

  UniqueFd listener_;
  const int upstream_port_;
  UniqueFd stop_;
  std::vector<std::thread> pumps_;  // the accept loop's own while it runs
  std::thread accepting_;           // last: starts once the rest is there
};

NetnsLink::NetnsLink() {
  const int pid = static_cast<int>(::getpid());
  ns_ = "rowcast-" + std::to_string(pid);
  local_if_ = "rc" + std::to_string(pid) + "a";
  remote_if_ = "rc" + std::to_string(pid) + "b";
  // One /30 of 10.231.0.0/16 per process.
  const int slot = pid % 16384;
  const std::string net = "10.231." + std::to_string(slot / 64) + ".";
  local_ = net + std::to_string(slot % 64 * 4 + 1);
  remote_ = net + std::to_string(slot % 64 * 4 + 2);
  // What an earlier process of the same id may have left.
  Ip({"link", "del", local_if_});
  Ip({"netns", "del", ns_});
  MustIp({"netns", "add", ns_});
  try {
    MustIp({"link", "add", local_if_, "type", "veth", "peer", "name", remote_if_, "netns", ns_});
    MustIp({"addr", "add", local_ + "/30", "dev", local_if_});
    MustIp({"link", "set", local_if_, "up"});
    MustIp({"-n", ns_, "addr", "add", remote_ + "/30", "dev", remote_if_});
    Restore();
  } catch (...) {
    Ip({"link", "del", local_if_});
    Ip({"netns", "del", ns_});
    throw;
  }
}

NetnsLink::~NetnsLink() {
  forwarders_.clear();
  Ip({"link", "del", local_if_});  // both ends of the pair
  Ip({"netns", "del", ns_});
}

int NetnsLink::Forward(int loopback_port) {
  forwarders_.push_back(std::make_unique<Forwarder>(ListenIn(ns_, remote_), loopback_port));
  return forwarders_.back()->port();
}

void NetnsLink::Silence() { MustIp({"-n", ns_, "link", "set", remote_if_, "down"}); }
void NetnsLink::Restore() { MustIp({"-n", ns_, "link", "set", remote_if_, "up"}); }

}  // namespace rowcast::testing
