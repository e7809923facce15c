#include "sdk/http/bounded_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sdk/base/ascii.h"
#include "sdk/base/listen_address.h"
#include "sdk/base/mutex.h"

namespace rowcast::http {
namespace {

using Clock = std::chrono::steady_clock;

// Connections waiting to be accepted: a burst beyond the default queue of a
// few makes the kernel drop handshakes.
constexpr int kListenBacklog = 1024;
// Bytes taken from a socket at a time while its head is read.
constexpr std::size_t kReadChunk = 16 << 10;
// After a refusal the client's further bytes are read and dropped this long,
// so that closing with unread bytes does not reset the reply away.
constexpr auto kLinger = std::chrono::seconds(1);
// A pause in accepting while the process has no descriptor to spare.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

constexpr std::string_view kUriTooLong =
    "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 24 * 3600 * 1000));
}

// Waits until `deadline` for `events` on `fd`.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, MillisUntil(deadline));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Writes what fits without waiting: replies that the reading thread sends itself.
void SendWithoutWaiting(int fd, std::string_view bytes) {
  while (::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Whether the head at the start of `reply` says that the connection closes after it.
bool ReplyClosesConnection(std::string_view reply) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  const std::string head = ascii::ToLower(reply.substr(0, head_end == std::string_view::npos ? reply.size() : head_end + 2));
  return head.find("\r\nconnection: close\r\n") != std::string::npos;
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

// A listening socket on `host` (numeric or a name) and `port`; errno tells why not.
UniqueFd ListenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    errno = rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
    return UniqueFd();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int last_errno = EADDRNOTAVAIL;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_errno = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // "::" takes IPv4 clients too.
    int no = 0;
    if (a->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), kListenBacklog) == 0) return fd;
    last_errno = errno;
  }
  errno = last_errno;
  return UniqueFd();
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

struct BoundedServer::Connection {
  enum class State {
    kIdle,       // waiting for a request to begin
    kHead,       // a request has begun; its head is not whole yet
    kLingering,  // refused: what the client still sends is dropped until it closes
  };

  Connection(UniqueFd socket, std::atomic<std::size_t>& open_count, HeadLimits limits)
      : fd(std::move(socket)), head(limits), open(open_count) {
    ++open;
  }
  ~Connection() { --open; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  UniqueFd fd;
  std::string received;  // bytes of this request the library has not taken yet
  RequestHead head;
  State state = State::kIdle;
  Clock::time_point deadline;  // when the present wait ends
  Clock::time_point since;     // when it began to wait for this head
  std::size_t served = 0;      // requests answered on it
  std::atomic<std::size_t>& open;
};

namespace {

// One request of a connection as the library reads and answers it: first
// the bytes already received, then the socket. Reads give up at the
// request's deadline however the client spaces its bytes; each write waits
// for room up to the write time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(BoundedServer::Connection& c, std::chrono::milliseconds write_timeout)
      : c_(c), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return consumed_ < c_.received.size() || WaitFor(c_.fd.get(), POLLIN, c_.deadline);
  }
  bool is_writable() const override { return WaitFor(c_.fd.get(), POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (consumed_ < c_.received.size()) {
      const std::size_t n = std::min(size, c_.received.size() - consumed_);
      std::memcpy(ptr, c_.received.data() + consumed_, n);
      consumed_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!WaitFor(c_.fd.get(), POLLIN, c_.deadline)) return -1;
      const ssize_t got = ::recv(c_.fd.get(), ptr, size, 0);
      if (got >= 0 || (errno != EINTR && errno != EAGAIN)) return got;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto until = Clock::now() + write_timeout_;
    for (;;) {
      if (!WaitFor(c_.fd.get(), POLLOUT, until)) return -1;
      const ssize_t sent = ::send(c_.fd.get(), ptr, size, MSG_NOSIGNAL);
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (sent > 0 && !head_written_) {
        head_written_ = true;
        reply_closes_ = ReplyClosesConnection(std::string_view(ptr, static_cast<std::size_t>(sent)));
      }
      return sent;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(::getpeername, c_.fd.get(), ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(::getsockname, c_.fd.get(), ip, port);
  }
  int socket() const override { return c_.fd.get(); }

  // Bytes of `received` that the library has taken.
  std::size_t consumed() const { return consumed_; }
  // Whether the reply said "Connection: close" (a handler may ask for it).
  bool reply_closes() const { return reply_closes_; }

 private:
  BoundedServer::Connection& c_;
  const std::chrono::milliseconds write_timeout_;
  std::size_t consumed_ = 0;
  bool head_written_ = false;
  bool reply_closes_ = false;
};

}  // namespace

// The reading thread (Run) and the workers of one Serve.
class BoundedServer::Loop {
 public:
  explicit Loop(BoundedServer& server) : server_(server), limits_(server.limits_) {
    for (int i = 0; i < std::max(limits_.workers, 1); ++i) workers_.emplace_back([this] { Work(); });
  }
  ~Loop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    work_.NotifyAll();
    workers_.clear();  // joins; requests being handled finish first
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Accepts and reads heads until the server is asked to stop; the error
  // when waiting for the sockets fails.
  Status Run();

 private:
  using ConnectionPtr = std::unique_ptr<Connection>;

  void TakeBackKeptConnections();
  void CloseExpired();
  void Accept();
  bool MakeRoom();
  void Read(ConnectionPtr& c);
  void Scan(ConnectionPtr& c);
  void Refuse(Connection& c, std::string_view reply);
  void WaitForRequest(Connection& c, Clock::time_point now);
  Clock::time_point NextDeadline() const;

  void Work();
  bool ServeOne(Connection& c);

  BoundedServer& server_;
  const Limits& limits_;
  std::atomic<std::size_t> open_{0};
  // Only the reading thread touches these.
  std::vector<ConnectionPtr> reading_;
  Clock::time_point accept_paused_until_;

  Mutex mu_;
  CondVar work_;
  std::deque<ConnectionPtr> ready_ GUARDED_BY(mu_);     // whole heads waiting for a worker
  std::vector<ConnectionPtr> kept_ GUARDED_BY(mu_);     // answered, kept alive, back to the reader
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_;
};

Status BoundedServer::Loop::Run() {
  const int listen_fd = server_.listen_fd_.get();
  const int wake_fd = server_.wake_fd_.get();
  std::vector<pollfd> fds;
  while (!server_.stop_requested_) {
    TakeBackKeptConnections();
    CloseExpired();
    const bool accepting = Clock::now() >= accept_paused_until_;
    fds.assign({{wake_fd, POLLIN, 0}, {accepting ? listen_fd : -1, POLLIN, 0}});
    for (const ConnectionPtr& c : reading_) fds.push_back({c->fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), MillisUntil(NextDeadline())) < 0 && errno != EINTR)
      return Fail(fmt::format("http: the server stopped: {}", std::strerror(errno)));
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd, &count, sizeof(count));
    }
    for (std::size_t i = 0; i < reading_.size(); ++i)
      if (fds[i + 2].revents != 0) Read(reading_[i]);
    std::erase(reading_, nullptr);
    if (fds[1].revents != 0) Accept();
  }
  return {};
}

void BoundedServer::Loop::TakeBackKeptConnections() {
  std::vector<ConnectionPtr> kept;
  {
    MutexLock lock(mu_);
    kept.swap(kept_);
  }
  const auto now = Clock::now();
  for (ConnectionPtr& c : kept) {
    WaitForRequest(*c, now);
    reading_.push_back(std::move(c));
    // Bytes past the last request (a pipelined one) start the next at once.
    if (!reading_.back()->received.empty()) {
      reading_.back()->state = Connection::State::kHead;
      reading_.back()->deadline = now + limits_.request_timeout;
      Scan(reading_.back());
    }
  }
  std::erase(reading_, nullptr);
}

void BoundedServer::Loop::CloseExpired() {
  const auto now = Clock::now();
  std::erase_if(reading_, [now](const ConnectionPtr& c) { return c->deadline <= now; });
}

Clock::time_point BoundedServer::Loop::NextDeadline() const {
  Clock::time_point next = Clock::now() + std::chrono::seconds(60);
  if (accept_paused_until_ > Clock::now()) next = std::min(next, accept_paused_until_);
  for (const ConnectionPtr& c : reading_) next = std::min(next, c->deadline);
  return next;
}

void BoundedServer::Loop::WaitForRequest(Connection& c, Clock::time_point now) {
  c.state = Connection::State::kIdle;
  c.head.Reset();
  c.since = now;
  c.deadline = now + limits_.idle_timeout;
}

void BoundedServer::Loop::Accept() {
  for (;;) {
    UniqueFd fd(::accept4(server_.listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_paused_until_ = Clock::now() + kAcceptPause;
      return;
    }
    if (open_ >= limits_.max_connections && !MakeRoom()) {
      SendWithoutWaiting(fd.get(), kUnavailable);
      continue;  // closed by going out of scope
    }
    auto c = std::make_unique<Connection>(std::move(fd), open_, limits_.head);
    WaitForRequest(*c, Clock::now());
    reading_.push_back(std::move(c));
  }
}

// Closes the connection that has waited longest for its head (refused ones
// first); false when every open connection has a whole request.
bool BoundedServer::Loop::MakeRoom() {
  auto oldest = std::min_element(reading_.begin(), reading_.end(), [](const ConnectionPtr& a, const ConnectionPtr& b) {
    const bool a_refused = a->state == Connection::State::kLingering;
    const bool b_refused = b->state == Connection::State::kLingering;
    if (a_refused != b_refused) return a_refused;
    return a->since < b->since;
  });
  if (oldest == reading_.end()) return false;
  reading_.erase(oldest);
  return true;
}

void BoundedServer::Loop::Read(ConnectionPtr& c) {
  if (c->state == Connection::State::kLingering) {
    std::array<char, kReadChunk> dropped{};
    const ssize_t got = ::recv(c->fd.get(), dropped.data(), dropped.size(), 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) c.reset();
    return;
  }
  // Never more than one chunk past the head's bound is kept.
  const std::size_t before = c->received.size();
  const std::size_t room = std::max<std::size_t>(limits_.head.max_head + 1 - std::min(before, limits_.head.max_head), 1);
  c->received.resize(before + std::min(kReadChunk, room));
  const ssize_t got = ::recv(c->fd.get(), c->received.data() + before, c->received.size() - before, 0);
  c->received.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    c.reset();
    return;
  }
  if (got < 0) return;
  if (c->state == Connection::State::kIdle) {
    // The request's time starts with its first byte.
    c->state = Connection::State::kHead;
    c->deadline = Clock::now() + limits_.request_timeout;
  }
  Scan(c);
}

void BoundedServer::Loop::Scan(ConnectionPtr& c) {
  switch (c->head.Scan(c->received)) {
    case RequestHead::Verdict::kIncomplete:
      return;
    case RequestHead::Verdict::kUriTooLong:
      return Refuse(*c, kUriTooLong);
    case RequestHead::Verdict::kHeadTooLarge:
      return Refuse(*c, kHeadTooLarge);
    case RequestHead::Verdict::kComplete:
      break;
  }
  {
    MutexLock lock(mu_);
    ready_.push_back(std::move(c));
  }
  work_.NotifyOne();
}

void BoundedServer::Loop::Refuse(Connection& c, std::string_view reply) {
  SendWithoutWaiting(c.fd.get(), reply);
  ::shutdown(c.fd.get(), SHUT_WR);
  c.state = Connection::State::kLingering;
  c.deadline = Clock::now() + kLinger;
  std::string().swap(c.received);
}

void BoundedServer::Loop::Work() {
  for (;;) {
    ConnectionPtr c;
    {
      MutexLock lock(mu_);
      while (ready_.empty() && !stopping_) work_.Wait(mu_);
      if (stopping_) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    if (!ServeOne(*c)) continue;  // closed as it goes
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      kept_.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    (void)!::write(server_.wake_fd_.get(), &one, sizeof(one));
  }
}

// Answers the request whose head `c` holds; whether the connection stays open for another.
namespace {
// The connection whose request this worker thread handles.
thread_local int current_socket = -1;
}  // namespace

int BoundedServer::CurrentSocket() { return current_socket; }

bool BoundedServer::Loop::ServeOne(Connection& c) {
  ++c.served;
  const bool last = c.served >= std::max<std::size_t>(server_.keep_alive_max_count_, 1) || server_.stop_requested_;
  ConnectionStream stream(c, limits_.write_timeout);
  bool closed = false;
  bool answered = false;
  current_socket = c.fd.get();
  try {
    answered = server_.process_request(stream, last, closed, nullptr);
  } catch (...) {
    current_socket = -1;
    return false;  // nothing a handler throws gets past the connection
  }
  current_socket = -1;
  c.received.erase(0, stream.consumed());
  return answered && !closed && !last && !stream.reply_closes();
}

BoundedServer::BoundedServer(Limits limits)
    : limits_(limits), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

BoundedServer::~BoundedServer() = default;

Result<int> BoundedServer::Bind(std::string_view address) {
  Result<ListenAddress> where = ParseListenAddress(address);
  if (!where) return Fail(where.error());
  errno = 0;
  if (!where->host.empty()) {
    listen_fd_ = ListenOn(where->host, where->port);
  } else {
    // Every interface: IPv6 and IPv4 on one socket, IPv4 alone where the host has no IPv6.
    listen_fd_ = ListenOn("::", where->port);
    if (!listen_fd_) listen_fd_ = ListenOn("0.0.0.0", where->port);
  }
  if (!listen_fd_)
    return Fail(fmt::format("listen tcp {}: {}", address, errno != 0 ? std::strerror(errno) : "cannot listen"));
  if (!wake_fd_) return Fail(fmt::format("listen tcp {}: {}", address, "no event descriptor"));
  return BoundPort(listen_fd_.get());
}

Status BoundedServer::Serve() {
  if (!listen_fd_) return Fail(std::string("http: the server is not bound"));
  if (stop_requested_) return {};
  Loop loop(*this);
  return loop.Run();
}

void BoundedServer::Stop() {
  stop_requested_ = true;
  const std::uint64_t one = 1;
  if (wake_fd_) (void)!::write(wake_fd_.get(), &one, sizeof(one));
}

}  // namespace rowcast::http
