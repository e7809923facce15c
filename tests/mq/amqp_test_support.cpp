/*
 * Supplies what the message queue tests need around the code under test: a private RabbitMQ node,
 * a TCP relay that can cut, refuse or freeze connections, and a consumer that records deliveries.
 * A client can connect through the relay to a broker, while the consumer holds its own connection
 * and copies each message into a list that tests wait on. The relay and the consumer each run one
 * background thread, with a mutex guarding the links and the deliveries they share with the test.
 * Constructing the node only prepares its directory and ports, so `Start` must run before anything
 * connects. Failed setup is reported by throwing `std::runtime_error`.
 */
#include "amqp_test_support.h"

#include "ports.h"
#include "test_servers.h"
#include "wait_until.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

namespace rowcast::mq::testing {
namespace {

// Port and address are stored in network byte order. Port 0 asks the kernel to pick a free port at
// bind time.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Borrows the string's memory without copying, so the string must outlive the call it is passed
// to. The cast is needed because the library's type holds a non-const pointer even for input.
amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
// Copies by length, so bodies with zero bytes stay whole and the result outlives the library's
// buffers.
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// A logged-in connection with channel 1 open, or nullptr.
amqp_connection_state_t Connect(const RabbitMQConfig& broker) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  // The socket belongs to the connection, so destroying the connection on any failure path
  // releases both.
  if (amqp_socket_open(s, broker.Host.c_str(), static_cast<int>(broker.Port)) != AMQP_STATUS_OK) {
    amqp_destroy_connection(c);
    return nullptr;
  }
  const std::string vhost = broker.VHost.empty() ? "/" : broker.VHost;
  // Zero sets no channel limit of our own, 131072 is the largest frame in bytes, and 10 is the
  // heartbeat in seconds. The library handles heartbeats only inside its calls, so a connection
  // must not sit unused for long.
  amqp_rpc_reply_t r = amqp_login(c, vhost.c_str(), 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, broker.Username.c_str(),
                                  broker.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(c);
    return nullptr;
  }
  amqp_channel_open(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(c);
    return nullptr;
  }
  return c;
}

void Disconnect(amqp_connection_state_t c) {
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

// The library keeps only the reply to the latest call, so this must directly follow the call it
// checks. `what` becomes the exception's text.
void Check(amqp_connection_state_t c, const char* what) {
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(what);
}

}  // namespace

RabbitMQConfig SharedRabbit() {
  const rowcast::testing::BrokerAddress broker = rowcast::testing::TestServers::FromEnvironment().amqp();
  RabbitMQConfig c;
  c.Host = broker.host;
  c.Port = broker.port;
  c.Username = broker.user;
  c.Password = broker.password;
  c.VHost = broker.vhost;
  return c;
}

// --- TestRabbit -------------------------------------------------------------

TestRabbit::TestRabbit()
    : port_(rowcast::testing::FreeLoopbackPort()),
      dist_port_(rowcast::testing::FreeLoopbackPort()),
      epmd_port_(rowcast::testing::FreeLoopbackPort()) {
  std::filesystem::create_directories(dir_.path() / "home");
  std::filesystem::create_directories(dir_.path() / "mnesia");
  std::filesystem::create_directories(dir_.path() / "log");
  {
    // Erlang nodes talk to each other only if their cookies match. A random cookie in a private
    // home directory keeps this node apart from any other on the machine.
    std::ofstream cookie(dir_.path() / "home" / ".erlang.cookie");
    std::random_device rd;
    cookie << "rowcasttest" << rd() << rd();
  }
  // Erlang rejects a cookie file that group or others can access. The mode is set last because the
  // file could not be reopened for writing afterwards by an ordinary user.
  std::filesystem::permissions(dir_.path() / "home" / ".erlang.cookie", std::filesystem::perms::owner_read);
  // An empty Erlang list: the node starts with no plugins.
  std::ofstream(dir_.path() / "enabled_plugins") << "[].\n";
  // The user defined here has to match what `Config` hands to clients.
  std::ofstream(dir_.path() / "rabbitmq.conf") << "listeners.tcp.1 = 127.0.0.1:" << port_ << "\n"
                                               << "loopback_users = none\n"
                                               << "default_user = admin\n"
                                               << "default_pass = secret\n"
                                               << "log.file.level = warning\n";
}

TestRabbit::~TestRabbit() {
  Stop();  // a killed node leaves crash dumps behind
  // The node's port mapper outlives it.
  try {
    // `epmd` refuses to quit while a node is registered, so the node is stopped first. The private
    // port makes sure that only this node's port mapper is ended.
    rowcast::testing::ChildProcess epmd({"epmd", "-port", std::to_string(epmd_port_), "-kill"},
                                        {.out = rowcast::testing::Output::kDiscard,
                                         .err = rowcast::testing::Output::kDiscard});
    epmd.Wait();
  } catch (const std::runtime_error&) {
    // No epmd on PATH: then the node could not have started one either.
  }
}

void TestRabbit::Start() {
  const std::string dir = dir_.path().string();
  // Paths all lie in the private directory, including two optional files that are not created
  // here, so the machine's own RabbitMQ settings are not picked up. Ports, node name and data
  // directory stay the same between calls, so a node started again after `Stop` has its old
  // address and durable data.
  const std::map<std::string, std::string> env = {
      {"HOME", dir + "/home"},
      {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
      {"RABBITMQ_NODENAME", "rowcasttest" + std::to_string(port_) + "@localhost"},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
      {"RABBITMQ_CONFIG_FILE", dir + "/rabbitmq.conf"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir + "/enabled_plugins"},
      {"RABBITMQ_MNESIA_BASE", dir + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir + "/log"},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", dir + "/advanced.config"},
      {"RABBITMQ_CONF_ENV_FILE", dir + "/rabbitmq-env.conf"},
      {"RABBITMQ_PID_FILE", dir + "/pid"},
  };
  process_ = std::make_unique<rowcast::testing::ChildProcess>(
      std::vector<std::string>{"/usr/lib/rabbitmq/bin/rabbitmq-server"},
      rowcast::testing::ChildOptions{.env = env,
                                     .dir = dir_.path(),  // where the node writes anything it dumps
                                     .out = rowcast::testing::Output::kDiscard,
                                     .err = rowcast::testing::Output::kDiscard});
  // An answering port means the node accepts connections. On a time-out `process_` stays set, so
  // the destructor still stops the node.
  if (!rowcast::testing::WaitUntil([&] { return rowcast::testing::LoopbackPortAnswers(port_); }, 60s, 50ms))
    throw std::runtime_error("test RabbitMQ did not start on port " + std::to_string(port_));
}

void TestRabbit::Stop() {
  // Makes a repeated `Stop`, or one before `Start`, do nothing; the destructor relies on this.
  if (!process_) return;
  process_->Stop(SIGTERM, 60s);
  process_.reset();
}

RabbitMQConfig TestRabbit::Config() const {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = port_;
  c.Username = "admin";
  c.Password = "secret";
  return c;
}

// --- TcpRelay -----------------------------------------------------------------

TcpRelay::TcpRelay(const RabbitMQConfig& broker) : broker_(broker) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // The address went in with port 0, so `getsockname` is needed to learn the port the kernel
  // chose. The thread starts only after that, when the listener and `port_` are ready.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener_);
    throw std::runtime_error("relay: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  // The thread sees the flag within about 20 ms, its longest wait between turns. After the join
  // nothing else touches the links, so they are closed without the lock.
  stop_ = true;
  thread_.join();
  for (Link& link : links_) CutLocked(link);
  close(listener_);
}

RabbitMQConfig TcpRelay::Through(RabbitMQConfig broker) const {
  broker.Host = "127.0.0.1";
  broker.Port = port_;
  return broker;
}

std::size_t TcpRelay::Accepted() {
  std::lock_guard lock(mu_);
  // Cut links stay in the list as empty entries, so this counts all connections relayed so far and
  // an index keeps its meaning for `Cut`. Refused connections are not counted.
  return links_.size();
}

// Shuts the sockets down; the relay thread sees them end and closes them.
void TcpRelay::Cut(std::size_t index) {
  std::lock_guard lock(mu_);
  Link& link = links_.at(index);
  if (link.client >= 0) {
    // Closing here instead would free descriptor numbers that the relay thread may be polling, and
    // a new socket could take them over.
    shutdown(link.client, SHUT_RDWR);
    shutdown(link.server, SHUT_RDWR);
  }
}

void TcpRelay::CutAll() {
  // The lock is taken per call because `Cut` takes it itself. The count is read once, so a link
  // accepted during the loop is left alone.
  for (std::size_t i = 0, n = Accepted(); i < n; ++i) Cut(i);
}

void TcpRelay::Refuse(bool refuse) {
  std::lock_guard lock(mu_);
  // Affects new connections only; links already open carry on. A refused client still sees its
  // connect succeed and then the connection close.
  refuse_ = refuse;
}

// No socket is closed, so both peers see a silent network rather than an error. Data waits in the
// kernel's buffers and is forwarded after the thaw.
void TcpRelay::Freeze(bool frozen) { frozen_ = frozen; }

// The caller must hold `mu_` or have joined the thread. The -1 marks the link as closed, so a
// second call does nothing and no descriptor is closed twice.
void TcpRelay::CutLocked(Link& link) {
  if (link.client < 0) return;
  close(link.client);
  close(link.server);
  link = Link{-1, -1};
}

void TcpRelay::Accept() {
  int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  std::lock_guard lock(mu_);
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(static_cast<int>(broker_.Port));
  // The broker is dialled on loopback by its port alone. The link is added only when both sides
  // are connected, so a listed link never lacks a server side.
  if (refuse_ || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(server);
    close(client);
    return;
  }
  links_.push_back(Link{client, server});
}

void TcpRelay::Run() {
  while (!stop_) {
    if (frozen_) {
      // With no descriptors, `poll` is just a 20 ms sleep.
      poll(nullptr, 0, 20);
      continue;
    }
    // Entry 0 is the listener, so `fds[f]` belongs to `owners[f - 1]`. Both lists are rebuilt on
    // each turn because links come and go.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<std::pair<std::size_t, bool>> owners;  // link index, from the client side
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < links_.size(); ++i) {
        if (links_[i].client < 0) continue;
        fds.push_back({links_[i].client, POLLIN, 0});
        owners.emplace_back(i, true);
        fds.push_back({links_[i].server, POLLIN, 0});
        owners.emplace_back(i, false);
      }
    }
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    // Accepting may reallocate `links_`. The owners hold indexes, not pointers, so they stay
    // valid.
    if (fds[0].revents != 0) Accept();
    for (std::size_t f = 1; f < fds.size(); ++f) {
      if (fds[f].revents == 0) continue;
      std::lock_guard lock(mu_);
      Link& link = links_[owners[f - 1].first];
      // Both sides of a link can be ready in one turn. If the first one ended the link, the second
      // descriptor is already closed and must not be read.
      if (link.client < 0) continue;
      const int to = owners[f - 1].second ? link.server : link.client;
      char buf[65536];
      ssize_t n = read(fds[f].fd, buf, sizeof buf);
      bool ok = n > 0;
      // `send` may take only part of the data: of 65536 bytes it may accept 40000, and the next
      // round sends the other 25536. MSG_NOSIGNAL turns a vanished peer into an error instead of a
      // signal that would end the test process.
      for (ssize_t sent = 0; ok && sent < n;) {
        ssize_t w = send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        ok = w > 0;
        sent += ok ? w : 0;
      }
      if (!ok) CutLocked(link);
    }
  }
}

// --- RawAmqpConsumer --------------------------------------------------------

RawAmqpConsumer::RawAmqpConsumer(RabbitMQConfig broker, std::string exchange, std::string binding_key, bool reconnect)
    : broker_(std::move(broker)),
      exchange_(std::move(exchange)),
      binding_key_(std::move(binding_key)),
      queue_(exchange_ + ".raw-consumer"),
      reconnect_(reconnect) {
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mu_);
  // Returning only once the consumer is ready means that matching messages published afterwards
  // reach its queue.
  if (!changed_.wait_for(lock, 30s, [this] { return ready_ || failed_; }) || failed_) {
    // The thread may need the lock to finish, so it is released before the join. The destructor
    // does not run when a constructor throws, and destroying an unjoined thread would terminate
    // the process.
    lock.unlock();
    stop_ = true;
    thread_.join();
    throw std::runtime_error("raw AMQP consumer could not start: " + failed_.value_or("time-out"));
  }
}

RawAmqpConsumer::~RawAmqpConsumer() {
  stop_ = true;
  thread_.join();
}

void RawAmqpConsumer::Run() {
  while (!stop_) {
    if (!ConsumeOnce() || !reconnect_) return;
    std::this_thread::sleep_for(200ms);
  }
}

// Returns true when another attempt makes sense and false when the thread should end. `Run`
// combines this with `reconnect_`.
bool RawAmqpConsumer::ConsumeOnce() {
  amqp_connection_state_t c = Connect(broker_);
  if (c == nullptr) {
    std::lock_guard lock(mu_);
    // Without reconnecting, a failed first connection is final. With it, the attempts go on and
    // the constructor's 30 seconds set the limit.
    if (!ready_ && !reconnect_) {
      failed_ = "connect";
      changed_.notify_all();
      return false;
    }
    return true;
  }
  try {
    // Exchange and queue are durable and not deleted automatically, so they outlast a lost
    // connection. Declaring them again with the same arguments changes nothing, which lets each
    // reconnect repeat these steps.
    amqp_exchange_declare(c, 1, Bytes(exchange_), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    Check(c, "exchange.declare");
    amqp_queue_declare(c, 1, Bytes(queue_), 0, 1, 0, 0, amqp_empty_table);
    Check(c, "queue.declare");
    amqp_queue_bind(c, 1, Bytes(queue_), Bytes(exchange_), Bytes(binding_key_), amqp_empty_table);
    Check(c, "queue.bind");
    // The 1 turns acknowledgements off, so the broker counts a message as delivered once it is
    // sent and the loop below never has to confirm one.
    amqp_basic_consume(c, 1, Bytes(queue_), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    Check(c, "basic.consume");
  } catch (const std::exception& e) {
    amqp_destroy_connection(c);
    std::lock_guard lock(mu_);
    // Only a failure before the first success reaches the constructor. Later ones lead to another
    // attempt if reconnecting is on.
    if (!ready_) failed_ = e.what();
    changed_.notify_all();
    return reconnect_ && ready_;
  }
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    changed_.notify_all();
  }
  while (!stop_) {
    amqp_maybe_release_buffers(c);
    amqp_envelope_t e;
    // 100,000 microseconds, which is how long a quiet connection can delay noticing `stop_`.
    timeval wait{0, 100000};
    amqp_rpc_reply_t r = amqp_consume_message(c, &e, &wait, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      const amqp_basic_properties_t& p = e.message.properties;
      // Optional properties are meaningful only when their flag is set. An absent content type
      // becomes "" and an absent delivery mode -1, which the protocol's values 1 and 2 cannot be
      // mistaken for.
      AmqpDelivery d{Text(e.exchange),
                     Text(e.routing_key),
                     p._flags,
                     (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) ? Text(p.content_type) : "",
                     (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) ? p.delivery_mode : -1,
                     Text(e.message.body)};
      // `p` points into the envelope, so it is released only after the delivery has its own
      // copies.
      amqp_destroy_envelope(&e);
      std::lock_guard lock(mu_);
      received_.push_back(std::move(d));
      changed_.notify_all();
      continue;
    }
    // A time-out only means that no message came. Any other result is treated as a lost
    // connection.
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
    amqp_destroy_connection(c);  // gone
    return true;
  }
  Disconnect(c);
  return false;
}

bool RawAmqpConsumer::WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts all deliveries since construction, not since this call, because the list is never
  // cleared. Returns false if the time runs out first.
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

std::vector<AmqpDelivery> RawAmqpConsumer::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

void DeclareExchange(const RabbitMQConfig& broker, const std::string& exchange) {
  amqp_connection_state_t c = Connect(broker);
  if (c == nullptr) throw std::runtime_error("connect");
  // The arguments match the consumer's declaration; a broker refuses to redeclare an exchange with
  // different ones.
  amqp_exchange_declare(c, 1, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
  Check(c, "exchange.declare");
  Disconnect(c);
}

void DeleteExchange(const RabbitMQConfig& broker, const std::string& exchange) {
  amqp_connection_state_t c = Connect(broker);
  if (c == nullptr) throw std::runtime_error("connect");
  // The final 0 deletes the exchange even while queues are bound to it. The queues themselves
  // remain.
  amqp_exchange_delete(c, 1, Bytes(exchange), 0);
  Check(c, "exchange.delete");
  Disconnect(c);
}

}  // namespace rowcast::mq::testing
