// MqttClient: one libmosquitto client kept connected to one broker.
//
// What it adds to libmosquitto:
//  - a loop thread of its own that reads, pings and reconnects (first retry at
//    once, then after 1 s, 2 s, 4 s, ... up to max_backoff), with a connect
//    timeout covering dial and CONNACK and a ping-answer watchdog;
//  - publishes written by the publishing thread itself (libmosquitto's
//    unthreaded write path): Publish hands the packet to the socket or queues
//    it behind packets still being written. Once about a megabyte waits
//    behind a full socket, Publish waits until the loop thread has written
//    it (or the connection is lost or closing): a broker that reads more
//    slowly than the publishers costs bounded memory, not a copy of every
//    message of a burst;
//  - a bounded in-memory buffer for publishes made while the connection is
//    being re-established, sent in order, before newer ones, once it is back;
//  - with QoS 1, at most 1000 messages await the broker's PUBACK; later
//    publishes wait in that same buffer until acknowledgements come in, so
//    a broker that stops answering costs at most the buffer's size, and the
//    wait shows as `buffered`. Messages the broker has not acknowledged are
//    sent again after a reconnect (libmosquitto keeps them until their
//    PUBACK).
//
// Threading. Every libmosquitto call, from publishers and from the loop
// thread alike, is made under mu_: the library is used as a single-threaded
// one, so its unthreaded write path is safe with any number of publishers.
// The loop thread never holds mu_ while it waits (poll, back-off, DNS), so a
// publisher waits for the lock at most for one read or write of the loop.
// A publisher that finds the lock taken spins briefly (about one packet's
// write) before it sleeps on it, so that tables publishing at once pass the
// lock on without a sleep and a wake-up each time.
//
// Counts: the outbox (sdk/mq/outbox.h) keeps the queue's QueueCounters
// `buffered` and `dropped` up to date; the client counts `published` (at
// QoS 0 when libmosquitto takes the packet, at QoS 1 on its PUBACK),
// `in_flight` (PUBACKs awaited) and, at Close, the unacknowledged as
// `dropped`.
//
// Events go to a Listener on the loop thread, outside mu_, in the order they
// happened. The listener must not block for long: it delays reading.
//
// Signals: libmosquitto sets SIGPIPE to be ignored, process-wide, when a
// client is created; a write to a dead socket then fails with EPIPE instead
// of ending the process.
//
// Lifetime: Open returns a connected client (unconnected only with a store
// on disk, see Open). Close (or the destructor)
// disconnects for good; later operations fail with the library's
// "not connected" error.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/mutex.h"
#include "sdk/base/unique_fd.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/outbox.h"

struct mosquitto;
struct mosquitto_message;

namespace rowcast::mq {

class MqttClient {
 public:
  struct Options {
    std::string host;
    int port = 1883;
    std::string username;  // empty: no user name is sent
    std::string password;  // empty: no password is sent
    int keep_alive_s = 60;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
    int protocol_version = 4;  // 3 (MQTT 3.1), 4 (3.1.1) or 5
    int qos = 0;               // 0 or 1, for every publish
    std::size_t buffer_size = 100000;
    // A store on disk behind the buffer (outbox.h). With one, a first
    // connection that fails does not fail Open: the client starts
    // unconnected and keeps trying with its back-off.
    BufferConfig buffer;
    std::chrono::milliseconds max_backoff{std::chrono::minutes(10)};
    std::chrono::milliseconds ping_timeout{std::chrono::seconds(10)};
  };

  // Receiver of the client's events, called on the loop thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    // After every successful connection, the first included.
    virtual void OnConnected() = 0;
    // After an established connection broke, with the cause's text.
    virtual void OnLost(const std::string& cause) = 0;
    virtual void OnMessage(std::string topic, std::string payload) = 0;
    // The buffer kept during an outage has been sent: what it came to.
    virtual void OnFlushed(const Flushed& flushed) = 0;
  };

  // Connects once (no retry) and waits until the attempt has finished and,
  // on success, the listener's OnConnected has returned. With a store on
  // disk, a failed attempt is logged ("MQTT 连接失败: <cause>, 消息先存入磁盘缓存")
  // and the client is returned unconnected, to connect later. `listener` and
  // `counters` must outlive the client.
  static Result<std::unique_ptr<MqttClient>> Open(Options options, Listener& listener, QueueCounters& counters);

  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Publishes `payload` on `topic` (NUL-terminated, `topic_size` bytes) with
  // the configured QoS, retain off. Topic and size are checked here, so that
  // a message kept for later can never be refused later. May wait while
  // the broker reads more slowly than messages are published (see above).
  // REQUIRES: not called from the listener.
  Status Publish(const char* topic, std::size_t topic_size, std::string_view payload);
  // Subscribe / unsubscribe at QoS 0; wait for the broker's acknowledgement,
  // or fail when the connection breaks first.
  Status Subscribe(const std::string& filter);
  Status Unsubscribe(const std::string& filter);

  // Gives buffered and queued messages (and, with QoS 1, their
  // acknowledgements) up to `grace` to go out, then disconnects for good and
  // stops the loop thread. Idempotent.
  void Close(std::chrono::milliseconds grace);

  // Tells whether a libmosquitto result means that the connection is gone.
  static bool IsConnectionError(int rc);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kWaiting, kConnecting, kConnected, kClosed };
  struct Message {
    std::string topic;
    std::string payload;

    std::array<std::string_view, 1> StoreParts() const { return {topic}; }
    static std::optional<Message> FromStore(StoredMessage&& stored) {
      if (stored.parts.size() != 1 || stored.parts[0].empty()) return std::nullopt;
      return Message{std::move(stored.parts[0]), std::move(stored.payload)};
    }
  };
  // What one turn of the loop found, told to the listener after mu_ is released.
  struct Turn {
    bool connected = false;
    bool first = false;  // the first connection, which Open waits for
    std::vector<Message> messages;
    std::optional<std::string> lost;
    std::optional<std::string> failed;  // a reconnection attempt that did not succeed
    std::optional<Flushed> flushed;     // the outbox has just been emptied
    std::optional<std::string> first_failed;  // the first attempt failed; Open goes on unconnected
  };
  struct MosquittoDeleter {
    void operator()(mosquitto* m) const;
  };
  struct Private {};

 public:
  MqttClient(Private, Options options, Listener& listener, QueueCounters& counters);  // use Open

 private:
  Status ConfigureLibrary();
  Status Request(const std::function<int(int* mid)>& send);
  void WaitForDrain(std::chrono::milliseconds grace);
  // Waits until what libmosquitto holds queued has been written, or the
  // connection is lost or closing. REQUIRES: mu_ not held.
  void WaitUntilWritten();
  void WakeLoop();
  void WaitForWake(std::chrono::milliseconds timeout);
  void DrainWake();

  // The loop thread.
  void Run();
  void WaitOrStartAttempt();
  void Service();
  void Deliver(Turn& turn);
  std::string CauseOf(int rc, int err) const;

  bool NeedsWakeLocked() REQUIRES(mu_);
  void FailWaitersLocked(const std::string& cause) REQUIRES(mu_);
  void ConnectLocked(Turn& turn) REQUIRES(mu_);
  void NextAddressLocked(Turn& turn, std::string cause) REQUIRES(mu_);
  int PollTimeoutLocked() const REQUIRES(mu_);
  void ReadLocked(int fd, int& rc, int& err) REQUIRES(mu_);
  void EvaluateLocked(Turn& turn, int rc, int err) REQUIRES(mu_);
  void ConnectedLocked(Turn& turn) REQUIRES(mu_);
  void AttemptFailedLocked(Turn& turn, std::string cause) REQUIRES(mu_);
  void ConnectionLostLocked(Turn& turn, std::string cause) REQUIRES(mu_);
  void FlushLocked(Turn& turn) REQUIRES(mu_);
  Sent SendKeptLocked(const Message& m) REQUIRES(mu_);
  std::size_t WindowRoomLocked() const REQUIRES(mu_);
  bool WindowFullLocked() const REQUIRES(mu_);
  void HandedOverLocked() REQUIRES(mu_);
  void AwaitAckLocked() REQUIRES(mu_);
  void AcknowledgedLocked() REQUIRES(mu_);

  // libmosquitto callbacks; they run inside loop_read, with mu_ held.
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* self, int mid);
  static void OnPublish(mosquitto*, void* self, int mid);

  // Constant after construction.
  const Options options_;
  Listener& listener_;
  QueueCounters& counters_;
  std::unique_ptr<mosquitto, MosquittoDeleter> mosq_;
  UniqueFd wake_;  // eventfd that interrupts the loop's waits
  std::thread loop_;
  // Its future is taken before the loop starts; the loop thread alone sets it, once.
  std::promise<Status> first_result_;

  Mutex mu_;  // every libmosquitto call, and the fields below
  Phase phase_ GUARDED_BY(mu_) = Phase::kWaiting;
  bool closing_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;  // the loop thread ends
  bool first_attempt_ GUARDED_BY(mu_) = true;
  std::vector<std::string> addresses_ GUARDED_BY(mu_);  // of the broker, for the current attempt
  std::size_t address_index_ GUARDED_BY(mu_) = 0;
  Clock::time_point attempt_deadline_ GUARDED_BY(mu_);
  Clock::time_point next_attempt_ GUARDED_BY(mu_);
  Backoff backoff_ GUARDED_BY(mu_);
  std::optional<int> connack_ GUARDED_BY(mu_);  // CONNACK code of the current attempt
  Clock::time_point last_inbound_ GUARDED_BY(mu_);
  std::optional<std::string> watchdog_cause_ GUARDED_BY(mu_);  // set when the ping went unanswered
  bool write_failed_ GUARDED_BY(mu_) = false;                  // a write hit a dead socket
  bool wake_pending_ GUARDED_BY(mu_) = false;
  // Publishes made while the connection is away. Pushed to and flushed
  // under mu_, so that the check for older messages and the push are one step.
  Outbox<Message> outbox_;
  std::map<int, std::promise<Status>> waiters_ GUARDED_BY(mu_);  // SUBACK / UNSUBACK, by message id
  std::vector<Message> inbox_ GUARDED_BY(mu_);                   // messages read in the current turn
  std::uint64_t unacked_ GUARDED_BY(mu_) = 0;  // QoS 1 publishes the broker has not acknowledged
  // Bytes published since libmosquitto's outgoing queue was last found
  // empty; publishers past kMaxUnwrittenBytes wait on written_.
  std::size_t unwritten_ GUARDED_BY(mu_) = 0;
  CondVar written_;
};

}  // namespace rowcast::mq
