#include "sdk/mq/mqtt/client.h"

#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sdk/logger/logger.h"

namespace rowcast::mq {
namespace {

using std::chrono::milliseconds;

// Largest payload an MQTT packet can carry.
constexpr std::size_t kMaxPayload = 268435455;
// QoS 1 messages handed to the broker before their acknowledgements are
// awaited (libmosquitto's send window too). Beyond it a publish waits in the
// outbox, where it is counted and bounded, instead of piling up inside
// libmosquitto while the broker does not answer.
constexpr int kMaxInflight = 1000;
// Packets read per turn of the loop (and an outbox chunk flushed), so that
// publishers waiting for the lock are not held up for long.
constexpr int kMaxReadsPerTurn = 64;
// Longest poll: keep-alive and deadlines are checked at least this often.
constexpr milliseconds kMaxPoll{1000};
// Bytes of messages a publisher may leave queued behind a full socket before
// it waits for them to be written: keeps the memory a slow broker costs
// bounded, whatever the size of a burst.
constexpr std::size_t kMaxUnwrittenBytes = std::size_t{1} << 20;

// Tries a publisher makes for a taken lock before it sleeps on it: about
// as long as the lock is held for one packet's write (a few microseconds).
constexpr int kLockSpins = 200;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes `mu` for a publish. Tables publishing at once queue for the lock
// one packet at a time; a publisher that went to sleep on it must be woken
// and scheduled before the lock moves on, and those hand-overs, not the
// writes, were what four tables lost of the connection's rate. A short spin
// first takes the lock as soon as its holder lets go.
void LockForPublish(Mutex& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < kLockSpins; ++i) {
    if (mu.TryLock()) return;
    CpuRelax();
  }
  mu.Lock();
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU strerror_r returns the text
}

std::string NotConnectedText() { return mosquitto_strerror(MOSQ_ERR_NO_CONN); }

// The numeric addresses of `host`, in resolver order, or the resolver's error.
Result<std::vector<std::string>> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return Fail(fmt::format("lookup {}: no address", host));
  return addresses;
}

bool BytesAvailable(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// What libmosquitto cannot check itself: a NUL inside the topic (the library
// would cut the topic there), and sizes beyond what its int arguments hold.
int CheckSizesAndNul(const char* topic, std::size_t topic_size, std::string_view payload) {
  if (topic_size == 0 || topic_size > 65535 || std::memchr(topic, '\0', topic_size) != nullptr) return MOSQ_ERR_INVAL;
  if (payload.size() > kMaxPayload) return MOSQ_ERR_PAYLOAD_SIZE;
  return MOSQ_ERR_SUCCESS;
}

// The checks libmosquitto makes before it publishes, made before a message is
// kept for later: a kept message must not fail once the connection is back.
int CheckKept(const char* topic, std::size_t topic_size) {
  if (mosquitto_validate_utf8(topic, static_cast<int>(topic_size)) != MOSQ_ERR_SUCCESS) return MOSQ_ERR_MALFORMED_UTF8;
  if (mosquitto_pub_topic_check2(topic, topic_size) != MOSQ_ERR_SUCCESS) return MOSQ_ERR_INVAL;
  return MOSQ_ERR_SUCCESS;
}

}  // namespace

void MqttClient::MosquittoDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

bool MqttClient::IsConnectionError(int rc) {
  return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

MqttClient::MqttClient(Private, Options options, Listener& listener, QueueCounters& counters)
    : options_(std::move(options)),
      listener_(listener),
      counters_(counters),
      backoff_(options_.max_backoff),
      outbox_("MQTT", options_.buffer_size, counters, options_.buffer) {}

MqttClient::~MqttClient() { Close(milliseconds(0)); }

Result<std::unique_ptr<MqttClient>> MqttClient::Open(Options options, Listener& listener, QueueCounters& counters) {
  InitLibraryOnce();
  auto client = std::make_unique<MqttClient>(Private{}, std::move(options), listener, counters);
  if (Status s = client->ConfigureLibrary(); !s) return Fail(s.error());
  std::future<Status> first = client->first_result_.get_future();
  client->loop_ = std::thread([c = client.get()] { c->Run(); });
  if (Status s = first.get(); !s) return Fail(s.error());  // the destructor stops the loop
  return client;
}

Status MqttClient::ConfigureLibrary() {
  // No client id (the broker assigns one) and a clean session. The handle is
  // left unthreaded on purpose: a publish then writes its packet on the
  // caller's thread; mu_ makes that safe.
  mosq_.reset(mosquitto_new(nullptr, true, this));
  if (!mosq_) return Fail(ErrnoText(errno));
  mosquitto* m = mosq_.get();
  if (int rc = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, options_.protocol_version); rc != MOSQ_ERR_SUCCESS) {
    return Fail(mosquitto_strerror(rc));
  }
  mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, kMaxInflight);
  if (!options_.username.empty()) {
    const char* password = options_.password.empty() ? nullptr : options_.password.c_str();
    if (int rc = mosquitto_username_pw_set(m, options_.username.c_str(), password); rc != MOSQ_ERR_SUCCESS) {
      return Fail(mosquitto_strerror(rc));
    }
  }
  mosquitto_connect_callback_set(m, &MqttClient::OnConnect);
  mosquitto_message_callback_set(m, &MqttClient::OnMessage);
  mosquitto_subscribe_callback_set(m, &MqttClient::OnSubscribe);
  mosquitto_unsubscribe_callback_set(m, &MqttClient::OnUnsubscribe);
  if (options_.qos > 0) mosquitto_publish_callback_set(m, &MqttClient::OnPublish);
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return Fail(ErrnoText(errno));
  return {};
}

// ---------------------------------------------------------------------------
// Operations of the callers' threads

Status MqttClient::Publish(const char* topic, std::size_t topic_size, std::string_view payload) {
  if (int rc = CheckSizesAndNul(topic, topic_size, payload); rc != MOSQ_ERR_SUCCESS) {
    return Fail(mosquitto_strerror(rc));
  }
  bool wake = false;
  bool burst_started = false;
  bool backed_up = false;
  outbox_.WaitForRoom();
  {
    LockForPublish(mu_);
    MutexLock lock(mu_, std::adopt_lock);
    if (closing_ || phase_ == Phase::kClosed) return Fail(NotConnectedText());
    if (phase_ != Phase::kConnected || !outbox_.Empty() || WindowFullLocked()) {
      // Reconnecting, older messages still waiting, or the broker owes too
      // many acknowledgements: keep the order, wait in the outbox.
      if (int rc = CheckKept(topic, topic_size); rc != MOSQ_ERR_SUCCESS) return Fail(mosquitto_strerror(rc));
      burst_started = outbox_.Push(Message{std::string(topic, topic_size), std::string(payload)});
    } else {
      // libmosquitto checks the topic itself; checking it here as well would
      // double the cost of the check on every sample.
      int rc = mosquitto_publish(mosq_.get(), nullptr, topic, static_cast<int>(payload.size()), payload.data(),
                                 options_.qos, false);
      if (rc == MOSQ_ERR_SUCCESS) {
        HandedOverLocked();
        // What the socket did not take stays queued in libmosquitto.
        unwritten_ = mosquitto_want_write(mosq_.get()) ? unwritten_ + topic_size + payload.size() : 0;
        backed_up = unwritten_ > kMaxUnwrittenBytes;
        wake = NeedsWakeLocked();
      } else if (IsConnectionError(rc)) {
        // The socket died under us. A QoS 0 packet dies with it: keep a copy
        // for the next connection. QoS 1 messages stay with libmosquitto.
        if (options_.qos > 0) {
          AwaitAckLocked();
        } else {
          burst_started = outbox_.Push(Message{std::string(topic, topic_size), std::string(payload)});
        }
        write_failed_ = true;
        wake = NeedsWakeLocked();
      } else {
        return Fail(mosquitto_strerror(rc));
      }
    }
  }
  if (burst_started) outbox_.WarnDropping();
  if (wake) WakeLoop();
  if (backed_up) WaitUntilWritten();
  return {};
}

void MqttClient::WaitUntilWritten() {
  MutexLock lock(mu_);
  while (unwritten_ != 0 && !closing_ && phase_ == Phase::kConnected) written_.Wait(mu_);
}

Status MqttClient::Subscribe(const std::string& filter) {
  return Request([&](int* mid) { return mosquitto_subscribe(mosq_.get(), mid, filter.c_str(), 0); });
}

Status MqttClient::Unsubscribe(const std::string& filter) {
  return Request([&](int* mid) { return mosquitto_unsubscribe(mosq_.get(), mid, filter.c_str()); });
}

Status MqttClient::Request(const std::function<int(int* mid)>& send) {
  std::future<Status> acknowledged;
  int rc;
  bool wake;
  {
    MutexLock lock(mu_);
    if (closing_ || phase_ != Phase::kConnected) return Fail(NotConnectedText());
    int mid = 0;
    rc = send(&mid);
    if (rc == MOSQ_ERR_SUCCESS) {
      acknowledged = waiters_[mid].get_future();
    } else if (IsConnectionError(rc)) {
      write_failed_ = true;
    }
    wake = NeedsWakeLocked();
  }
  if (wake) WakeLoop();
  if (rc != MOSQ_ERR_SUCCESS) return Fail(mosquitto_strerror(rc));
  return acknowledged.get();
}

void MqttClient::Close(milliseconds grace) {
  {
    MutexLock lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  written_.NotifyAll();
  WaitForDrain(grace);
  {
    MutexLock lock(mu_);
    if (phase_ == Phase::kConnected) mosquitto_disconnect(mosq_.get());
    phase_ = Phase::kClosed;
    stop_ = true;
    FailWaitersLocked(NotConnectedText());
  }
  WakeLoop();
  if (loop_.joinable()) loop_.join();
  {
    // What the broker never acknowledged goes with the connection.
    MutexLock lock(mu_);
    counters_.dropped.Add(std::exchange(unacked_, 0));
    counters_.in_flight.Set(0);
  }
  outbox_.DropAll();  // publishes fail from closing_ on: nothing joins it now
}

void MqttClient::WaitForDrain(milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    {
      MutexLock lock(mu_);
      if (phase_ != Phase::kConnected) return;
      if (outbox_.Empty() && !mosquitto_want_write(mosq_.get()) && unacked_ == 0) return;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Whether the loop must be woken to write (or to notice a
// dead socket); at most one wake-up is outstanding.
bool MqttClient::NeedsWakeLocked() {
  if (wake_pending_) return false;
  if (!write_failed_ && !mosquitto_want_write(mosq_.get())) return false;
  wake_pending_ = true;
  return true;
}

void MqttClient::WakeLoop() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
}

void MqttClient::FailWaitersLocked(const std::string& cause) {
  for (auto& [mid, waiter] : waiters_) waiter.set_value(Fail(cause));
  waiters_.clear();
}

// ---------------------------------------------------------------------------
// The loop thread

void MqttClient::Run() {
  for (;;) {
    Phase phase;
    {
      MutexLock lock(mu_);
      if (stop_) return;
      phase = phase_;
    }
    switch (phase) {
      case Phase::kWaiting:
        WaitOrStartAttempt();
        break;
      case Phase::kConnecting:
      case Phase::kConnected:
        Service();
        break;
      case Phase::kClosed:
        return;
    }
  }
}

void MqttClient::WaitOrStartAttempt() {
  Clock::time_point next;
  {
    MutexLock lock(mu_);
    next = next_attempt_;
  }
  const auto now = Clock::now();
  if (now < next) {
    WaitForWake(std::chrono::ceil<milliseconds>(next - now));
    return;  // the caller comes back here, or stops
  }
  Result<std::vector<std::string>> addresses = Resolve(options_.host);  // may block: mu_ is free
  Turn turn;
  {
    MutexLock lock(mu_);
    if (stop_) return;
    attempt_deadline_ = Clock::now() + options_.connect_timeout;
    if (!addresses) {
      AttemptFailedLocked(turn, addresses.error().text());
    } else {
      addresses_ = std::move(*addresses);
      address_index_ = 0;
      ConnectLocked(turn);
    }
  }
  Deliver(turn);
}

void MqttClient::WaitForWake(milliseconds timeout) {
  pollfd fd{wake_.get(), POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) > 0) DrainWake();
}

void MqttClient::DrainWake() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = read(wake_.get(), &count, sizeof count);
}

// Starts connecting to addresses_[address_index_].
void MqttClient::ConnectLocked(Turn& turn) {
  connack_.reset();
  int rc = mosquitto_connect_async(mosq_.get(), addresses_[address_index_].c_str(), options_.port,
                                   options_.keep_alive_s);
  if (rc == MOSQ_ERR_SUCCESS) {
    phase_ = Phase::kConnecting;
    return;
  }
  NextAddressLocked(turn, CauseOf(rc, errno));
}

// The current address failed before CONNACK.
void MqttClient::NextAddressLocked(Turn& turn, std::string cause) {
  if (++address_index_ < addresses_.size()) {
    ConnectLocked(turn);
  } else {
    AttemptFailedLocked(turn, std::move(cause));
  }
}

void MqttClient::Service() {
  int fd;
  pollfd fds[2];
  int timeout_ms;
  {
    MutexLock lock(mu_);
    fd = mosquitto_socket(mosq_.get());
    short events = POLLIN;
    if (mosquitto_want_write(mosq_.get()) || write_failed_) events |= POLLOUT;
    fds[0] = pollfd{fd, events, 0};
    fds[1] = pollfd{wake_.get(), POLLIN, 0};
    timeout_ms = PollTimeoutLocked();
    wake_pending_ = false;  // wake-ups from here on interrupt this poll
  }
  poll(fds, 2, timeout_ms);  // a closed socket (-1) is ignored
  if (fds[1].revents & POLLIN) DrainWake();

  Turn turn;
  {
    MutexLock lock(mu_);
    if (stop_ || (phase_ != Phase::kConnecting && phase_ != Phase::kConnected)) return;
    int rc = MOSQ_ERR_SUCCESS;
    int err = 0;
    if (fd >= 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) ReadLocked(fd, rc, err);
    if (rc == MOSQ_ERR_SUCCESS && ((fds[0].revents & POLLOUT) || write_failed_)) {
      rc = mosquitto_loop_write(mosq_.get(), 1);  // also surfaces a write error a publisher hit
      err = errno;
      write_failed_ = false;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_loop_misc(mosq_.get());  // keep-alive pings
      err = errno;
    }
    EvaluateLocked(turn, rc, err);
    if (phase_ == Phase::kConnected) FlushLocked(turn);
    turn.messages.swap(inbox_);
    if (unwritten_ > 0 && (phase_ != Phase::kConnected || !mosquitto_want_write(mosq_.get()))) {
      unwritten_ = 0;
      written_.NotifyAll();
    }
  }
  Deliver(turn);
}

int MqttClient::PollTimeoutLocked() const {
  // A backlog the window lets out is sent at once; one behind a full window
  // waits for acknowledgements, which wake the poll.
  if (write_failed_ || (phase_ == Phase::kConnected && !outbox_.Empty() && !WindowFullLocked())) return 0;
  milliseconds timeout = kMaxPoll;
  if (phase_ == Phase::kConnecting) {
    auto left = std::chrono::ceil<milliseconds>(attempt_deadline_ - Clock::now());
    timeout = std::clamp(left, milliseconds(0), kMaxPoll);
  }
  return static_cast<int>(timeout.count());
}

// Reads the packets that have arrived.
void MqttClient::ReadLocked(int fd, int& rc, int& err) {
  for (int i = 0; i < kMaxReadsPerTurn; ++i) {
    rc = mosquitto_loop_read(mosq_.get(), 1);
    err = errno;
    if (rc != MOSQ_ERR_SUCCESS) return;
    last_inbound_ = Clock::now();
    if (mosquitto_socket(mosq_.get()) < 0 || !BytesAvailable(fd)) return;
  }
}

// Moves the phase on after a turn's reads and writes
// ended with `rc` (errno `err`).
void MqttClient::EvaluateLocked(Turn& turn, int rc, int err) {
  const bool broken = rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_.get()) < 0;
  if (phase_ == Phase::kConnecting) {
    if (connack_ && *connack_ != 0) {
      // Refused by the broker: another address of the same broker would not help.
      AttemptFailedLocked(turn, options_.protocol_version == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(*connack_)
                                                                              : mosquitto_connack_string(*connack_));
      return;
    }
    if (connack_) {
      ConnectedLocked(turn);
    } else if (broken) {
      NextAddressLocked(turn, CauseOf(rc, err));
      return;
    } else if (Clock::now() >= attempt_deadline_) {
      AttemptFailedLocked(turn, fmt::format("connect timed out after {}s",
                                            std::chrono::ceil<std::chrono::seconds>(options_.connect_timeout).count()));
      return;
    } else {
      return;
    }
  }
  if (broken) {
    ConnectionLostLocked(turn, watchdog_cause_ ? *watchdog_cause_ : CauseOf(rc, err));
    return;
  }
  // libmosquitto sends a ping at the latest keep-alive seconds after the last
  // packet in; a live broker answers at once. Wait ping_timeout for it.
  const auto silent = Clock::now() - last_inbound_;
  if (!watchdog_cause_ && silent > std::chrono::seconds(options_.keep_alive_s) + options_.ping_timeout) {
    watchdog_cause_ = "pingresp not received, disconnecting";
    shutdown(mosquitto_socket(mosq_.get()), SHUT_RDWR);  // the next read reports the end
  }
}

void MqttClient::ConnectedLocked(Turn& turn) {
  phase_ = Phase::kConnected;
  backoff_.Reset();
  last_inbound_ = Clock::now();
  watchdog_cause_.reset();
  write_failed_ = false;
  turn.connected = true;
  turn.first = first_attempt_;
  first_attempt_ = false;
}

void MqttClient::AttemptFailedLocked(Turn& turn, std::string cause) {
  if (first_attempt_ && outbox_.on_disk()) {
    // The store keeps what is published meanwhile: start unconnected.
    first_attempt_ = false;
    turn.first_failed = cause;
  } else if (first_attempt_) {
    // The first connection is tried once; Open reports the failure.
    first_attempt_ = false;
    phase_ = Phase::kClosed;
    stop_ = true;
    first_result_.set_value(Fail(std::move(cause)));
    return;
  }
  next_attempt_ = Clock::now() + backoff_.Next();
  phase_ = Phase::kWaiting;
  turn.failed = std::move(cause);
}

void MqttClient::ConnectionLostLocked(Turn& turn, std::string cause) {
  phase_ = Phase::kWaiting;
  backoff_.Reset();
  next_attempt_ = Clock::now();  // the first retry at once
  write_failed_ = false;
  watchdog_cause_.reset();
  FailWaitersLocked(cause);
  turn.lost = std::move(cause);
}

// REQUIRES: phase_ kConnected. Sends the next chunk of messages kept while
// the connection was down; they go before any newer publish, which joins the
// outbox while it is not empty.
void MqttClient::FlushLocked(Turn& turn) {
  const std::size_t room = WindowRoomLocked();
  if (room == 0) return;
  turn.flushed = outbox_.Flush(
      [this](const Message& m) {
        mu_.AssertHeld();  // the outbox calls back on this thread, inside FlushLocked
        return SendKeptLocked(m);
      },
      room);
}

// How many more messages the broker may owe acknowledgements for; QoS 0
// awaits none.
std::size_t MqttClient::WindowRoomLocked() const {
  if (options_.qos == 0) return Outbox<Message>::kChunk;
  return unacked_ >= kMaxInflight ? 0 : static_cast<std::size_t>(kMaxInflight) - unacked_;
}

bool MqttClient::WindowFullLocked() const { return WindowRoomLocked() == 0; }

// A message libmosquitto took: at QoS 0 on its way to the socket, and so
// published; at QoS 1 published once its PUBACK is in.
void MqttClient::HandedOverLocked() {
  if (options_.qos > 0) {
    AwaitAckLocked();
  } else {
    counters_.published.Add();
  }
}

void MqttClient::AwaitAckLocked() {
  ++unacked_;
  counters_.in_flight.Set(static_cast<std::int64_t>(unacked_));
}

void MqttClient::AcknowledgedLocked() {
  if (unacked_ == 0) return;
  --unacked_;
  counters_.in_flight.Set(static_cast<std::int64_t>(unacked_));
  counters_.published.Add();
}

Sent MqttClient::SendKeptLocked(const Message& m) {
  int rc = mosquitto_publish(mosq_.get(), nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                             m.payload.data(), options_.qos, false);
  if (rc == MOSQ_ERR_SUCCESS) {
    HandedOverLocked();
    return Sent::kTaken;
  }
  if (!IsConnectionError(rc)) return Sent::kRefused;  // cannot happen: checked when it was kept
  write_failed_ = true;
  if (options_.qos == 0) return Sent::kKept;  // kept for the next connection
  AwaitAckLocked();  // libmosquitto keeps QoS 1 messages itself
  return Sent::kTakenLast;
}

// Tells the listener, outside mu_, what the turn found, in the order it happened.
void MqttClient::Deliver(Turn& turn) {
  if (turn.connected) listener_.OnConnected();
  // Open returns only after the listener has heard of the first connection.
  if (turn.first) first_result_.set_value(Status{});
  if (turn.first_failed) {
    logger::Errorf("MQTT 连接失败: {}, 消息先存入磁盘缓存", *turn.first_failed);
    first_result_.set_value(Status{});
  }
  for (Message& m : turn.messages) listener_.OnMessage(std::move(m.topic), std::move(m.payload));
  if (turn.lost) listener_.OnLost(*turn.lost);
  if (turn.failed) logger::Debugf("MQTT 重连失败: {}", *turn.failed);
  if (turn.flushed) listener_.OnFlushed(*turn.flushed);
}

std::string MqttClient::CauseOf(int rc, int err) const {
  if (rc == MOSQ_ERR_ERRNO) return ErrnoText(err);
  if (rc == MOSQ_ERR_SUCCESS) return mosquitto_strerror(MOSQ_ERR_CONN_LOST);  // closed without an error code
  return mosquitto_strerror(rc);
}

// ---------------------------------------------------------------------------
// libmosquitto callbacks: run on the loop thread inside loop_read, mu_ held.

void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttClient*>(self);
  client->mu_.AssertHeld();
  client->connack_ = rc;
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  client->mu_.AssertHeld();
  std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  client->inbox_.push_back(Message{message->topic, std::move(payload)});
}

void MqttClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* client = static_cast<MqttClient*>(self);
  client->mu_.AssertHeld();
  auto it = client->waiters_.find(mid);
  if (it == client->waiters_.end()) return;
  // 0x80 in a SUBACK: the broker refused the subscription.
  if (count < 1 || granted[0] == 0x80) {
    it->second.set_value(Fail("subscription refused by the broker"));
  } else {
    it->second.set_value(Status{});
  }
  client->waiters_.erase(it);
}

void MqttClient::OnUnsubscribe(mosquitto*, void* self, int mid) {
  auto* client = static_cast<MqttClient*>(self);
  client->mu_.AssertHeld();
  auto it = client->waiters_.find(mid);
  if (it == client->waiters_.end()) return;
  it->second.set_value(Status{});
  client->waiters_.erase(it);
}

void MqttClient::OnPublish(mosquitto*, void* self, int) {
  auto* client = static_cast<MqttClient*>(self);
  client->mu_.AssertHeld();
  client->AcknowledgedLocked();
}

}  // namespace rowcast::mq
