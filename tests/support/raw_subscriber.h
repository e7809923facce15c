// RawSubscriber: a plain libmosquitto client on its own network thread that
// collects what an MQTT broker delivers on the topic filters it subscribed
// to, for tests and benchmarks that check what reached the broker without
// going through the service's own MQTT code.
//
// Without a client id the session is clean; with one it is persistent (the
// broker keeps it and queues QoS 1 messages while the client is away). After
// losing the broker the client reconnects by itself, once a second, and
// subscribes again to everything it had subscribed to.
//
// Deliveries are kept, in order of arrival, unless an `on_message` is
// given: then each message's topic and payload (valid for the call only) go
// to it instead, for runs too long to keep every message, and only their
// number is kept.
//
// Thread-safety: every member may be called from any thread; `on_message`
// runs on the network thread, one delivery at a time. The destructor stops
// the network thread, so no call of `on_message` outlives the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_servers.h"

struct mosquitto;
struct mosquitto_message;

namespace rowcast::testing {

struct Delivery {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

class RawSubscriber {
 public:
  using OnMessage = std::function<void(std::string_view topic, std::string_view payload)>;

  // Connects to `broker` (with its user and password when it names a user);
  // throws std::runtime_error when the connection cannot be started. An
  // empty `client_id` makes the session clean.
  explicit RawSubscriber(const BrokerAddress& broker, const std::string& client_id = "", OnMessage on_message = {});
  ~RawSubscriber();
  RawSubscriber(const RawSubscriber&) = delete;
  RawSubscriber& operator=(const RawSubscriber&) = delete;

  // Subscribes and waits for the broker's acknowledgement; throws
  // std::runtime_error without one.
  void Subscribe(const std::string& filter, int qos = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until at least `count` messages have arrived (or the time is up)
  // and returns every message kept so far.
  std::vector<Delivery> WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a message with this payload has arrived; false when the time ran out.
  bool WaitForPayload(std::string_view payload, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `count` messages have arrived (or the time is up), then a
  // further `quiet` in which a message beyond them would arrive too; returns
  // every message kept: for checks of exactly `count` messages.
  std::vector<Delivery> WaitForExactly(std::size_t count,
                                       std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits `quiet` for more messages, then returns every message kept so far:
  // a window for checks that something does NOT arrive.
  std::vector<Delivery> Settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // Waits until nothing has arrived for a whole `quiet`.
  void WaitUntilQuiet(std::chrono::milliseconds quiet);

  std::vector<Delivery> Received();
  std::vector<std::string> Payloads();
  // Messages delivered so far, kept or handed to `on_message`.
  std::size_t count();

 private:
  static void Connected(mosquitto*, void* self, int rc);
  static void Delivered(mosquitto*, void* self, const mosquitto_message* m);
  static void Acknowledged(mosquitto*, void* self, int mid, int, const int*);

  const OnMessage on_message_;
  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, int>> filters_;  // guarded by mu_: subscribed to, with their QoS
  std::vector<int> acknowledged_;                     // guarded by mu_: message ids of SUBACKs
  std::vector<Delivery> received_;                    // guarded by mu_
  std::size_t count_ = 0;                             // guarded by mu_
  bool connected_before_ = false;                     // network thread only
};

}  // namespace rowcast::testing
