/*
 * Supports the message queue tests with recorded observer events and two kinds of MQTT broker.
 * Recorder turns the connect and lost callbacks into strings in an Events list, on which a test
 * thread can wait. TestBroker runs a real mosquitto from its own directory and can be stopped,
 * restarted or frozen. FakeBroker is a bare socket for one client at a time, on which the test
 * itself reads packets and writes the answers byte by byte.
 */
#include "mq_test_support.h"

#include "ports.h"
#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace rowcast::mq::testing {
namespace {

// Started by root, mosquitto switches to the user its configuration names; naming the current one
// keeps the test's directory writable. USER may be unset, hence the fallback by user id.
std::string CurrentUser() {
  const char* user = std::getenv("USER");
  if (user != nullptr && *user != '\0') return user;
  return getuid() == 0 ? "root" : "nobody";
}

}  // namespace

// The counter separates calls within one process; the process id and random number separate test
// runs that share a server.
std::string UniquePrefix() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "rowcast-mq-test-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000) + "-" +
         std::to_string(counter++);
}

// --- Events and Recorder -------------------------------------------------------

void Events::Add(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  // Waiters may be waiting for different events, so all are woken and each checks its own
  // condition again.
  changed_.notify_all();
}

bool Events::WaitFor(const std::string& event, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Events added before the call count too, so a test may wait after the fact without missing one.
  return changed_.wait_for(lock, timeout, [&] { return std::ranges::count(events_, event) >= count; });
}

bool Events::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

std::vector<std::string> Events::list() {
  std::lock_guard lock(mu_);
  return events_;
}

Status Recorder::Connect(MQ&) {
  // The suffix is part of the stored text, so a wait has to name it as well.
  events_->Add("connect" + suffix_);
  return {};
}

Status Recorder::Lost(MQ&) {
  events_->Add("lost" + suffix_);
  return {};
}

// --- TestBroker -------------------------------------------------------------

TestBroker::TestBroker() : port_(rowcast::testing::FreeLoopbackPort()) {
  std::ofstream conf(dir_.path() / "mosquitto.conf");
  conf << "user " << CurrentUser() << "\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence true\n"
       << "persistence_location " << dir_.path().string() << "/\n"
       << "queue_qos0_messages true\n"
       << "max_queued_messages 1000000\n"
       << "log_dest file " << (dir_.path() / "mosquitto.log").string() << "\n";
  // ROWCAST_MQ_DEBUG=1: a verbose broker log, kept as /tmp/mq-debug-broker.log.
  if (std::getenv("ROWCAST_MQ_DEBUG")) conf << "log_type all\n";
}

TestBroker::~TestBroker() {
  // The process must have ended before its log is copied, or the copy could lack the last lines.
  Stop(SIGKILL);
  if (std::getenv("ROWCAST_MQ_DEBUG")) {
    std::filesystem::copy_file(dir_.path() / "mosquitto.log", "/tmp/mq-debug-broker.log",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

void TestBroker::Start() {
  // mosquitto lives in sbin, which a user's PATH may lack.
  const char* path = std::getenv("PATH");
  const std::string with_sbin = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin";
  process_ = std::make_unique<rowcast::testing::ChildProcess>(
      std::vector<std::string>{"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()},
      rowcast::testing::ChildOptions{.env = {{"PATH", with_sbin}},
                                     .out = rowcast::testing::Output::kDiscard,
                                     .err = rowcast::testing::Output::kDiscard});
  // The process exists before it listens, so Start returns only when the port answers.
  if (!rowcast::testing::WaitUntil([&] { return rowcast::testing::LoopbackPortAnswers(port_); }, 20s, 25ms))
    throw std::runtime_error("test broker did not start on port " + std::to_string(port_));
}

void TestBroker::Stop(int signal) {
  // Makes Stop harmless before Start or after another Stop, which the destructor relies on.
  if (!process_) return;
  process_->Stop(signal, 10s);
  process_.reset();
}

// A stopped process keeps its sockets open, so clients meet silence and not a closed connection.
// Freeze and Thaw both need a broker that is running.
void TestBroker::Freeze() { process_->Signal(SIGSTOP); }
void TestBroker::Thaw() { process_->Signal(SIGCONT); }

rowcast::testing::BrokerAddress TestBroker::Address() const {
  rowcast::testing::BrokerAddress address;
  address.host = "127.0.0.1";
  address.port = port_;
  return address;
}

MQTTConfig TestBroker::Config() const {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = port_;
  return c;
}

// --- FakeBroker -------------------------------------------------------------

FakeBroker::FakeBroker() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
  // Listening starts here, so a client can connect before Accept is called.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  listen(listen_fd_, 4);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

FakeBroker::~FakeBroker() {
  if (conn_fd_ >= 0) close(conn_fd_);
  close(listen_fd_);
}

void FakeBroker::Accept(std::chrono::milliseconds timeout) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) throw std::runtime_error("no client connected");
  // One client at a time: a reconnecting client replaces the former connection.
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool FakeBroker::ReadExactly(char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  // TCP may deliver a packet in pieces, so the loop goes on until `size` bytes are there. The
  // deadline is shared by all pieces and does not start anew with each.
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{conn_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = read(conn_fd_, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string FakeBroker::ReadPacket(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string packet(1, '\0');
  if (!ReadExactly(packet.data(), 1, deadline)) return "";
  std::size_t remaining = 0;
  // MQTT sends the length of the rest in up to four bytes, the lowest 7 bits first, with the top
  // bit set while more follow: 0xC1 0x02 is 65 + 2 * 128 = 321.
  for (int shift = 0; shift < 28; shift += 7) {
    char byte;
    if (!ReadExactly(&byte, 1, deadline)) return "";
    packet.push_back(byte);
    remaining |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  std::string body(remaining, '\0');
  if (!ReadExactly(body.data(), remaining, deadline)) return "";
  // The result holds the header with its length bytes as well as the body; an empty string means a
  // time-out or a closed connection.
  return packet + body;
}

void FakeBroker::Send(std::string_view bytes) {
  [[maybe_unused]] ssize_t n = write(conn_fd_, bytes.data(), bytes.size());
}

void FakeBroker::Drop() {
  if (conn_fd_ >= 0) close(conn_fd_);
  // Without this the destructor or the next Accept would close the number again, when it may
  // already belong to another descriptor.
  conn_fd_ = -1;
}

bool FakeBroker::ClientClosed(std::chrono::milliseconds timeout) {
  pollfd p{conn_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // A read of 0 bytes is the end of the stream. Data still unread makes this false and loses a
  // byte, so pending packets have to be read first.
  return read(conn_fd_, &byte, 1) == 0;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[8];
  // As unsigned char, 0xff prints as 0xff; a signed char would be widened to 0xffffffff. The bytes
  // 16 and 2 give "0x10 0x02".
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%s0x%02x", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

}  // namespace rowcast::mq::testing
