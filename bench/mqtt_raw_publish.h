// libmosquitto used directly, as the yardstick for the queue's MQTT back end:
// a publish loop with nothing of ours in between, and a subscriber that
// counts what the broker delivers.
//
// Both talk to the broker named by ROWCAST_TEST_MQTT (host:port) with user
// "admin" and password ROWCAST_TEST_MQTT_PASSWORD, as the tests do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/mq/mq.h"
#include "raw_subscriber.h"
#include "test_servers.h"

struct mosquitto;

namespace rowcast::bench {

using testing::BrokerAddress;

// The queue settings that point rowcast's own MQTT back end at `broker`.
mq::Config QueueConfigFor(const BrokerAddress& broker);

// Publishes every payload on `topic` at QoS 0, retain off, through one
// libmosquitto client driven by the calling thread alone: each publish writes
// its packet itself (the library's unthreaded write path) and what the socket
// could not take yet is written before the call returns.
struct DestroyMosquitto {
  void operator()(mosquitto* m) const;
};
using MosquittoHandle = std::unique_ptr<mosquitto, DestroyMosquitto>;

// A libmosquitto client of `broker` (`user` is its callbacks' data) that has
// sent its CONNECT; no network loop runs yet.
Result<MosquittoHandle> ConnectMosquitto(const BrokerAddress& broker, void* user);

struct RawPublishTimes {
  double calls_s;    // first publish call until the last one returned
  double written_s;  // first publish call until the last byte went to the socket
};
Result<RawPublishTimes> RawPublish(const BrokerAddress& broker, const std::string& topic,
                                   std::span<const std::string> payloads);

// The middle value of `v` (the upper middle one of an even count).
double Median(std::vector<double> v);

// A subscriber on its own network thread that counts the messages delivered
// on one topic, or under one topic prefix, at a time.
class DeliveryCounter {
 public:
  using Clock = std::chrono::steady_clock;

  // Subscribes to `filter` at `qos` (0 or 1) and waits for the acknowledgement.
  static Result<std::unique_ptr<DeliveryCounter>> Open(const BrokerAddress& broker, const std::string& filter,
                                                       int qos = 0);
  DeliveryCounter(const DeliveryCounter&) = delete;
  DeliveryCounter& operator=(const DeliveryCounter&) = delete;

  // From now on counts messages on `topic` only, from zero.
  void Expect(const std::string& topic);
  // From now on counts messages whose topic begins with `prefix`, from zero.
  void ExpectPrefix(const std::string& prefix);
  // Waits until `count` messages have arrived or `timeout` has passed;
  // returns how many arrived.
  std::size_t WaitFor(std::size_t count, std::chrono::milliseconds timeout);
  // When the latest counted message arrived.
  Clock::time_point last_arrival();
  // Waits for `count` messages (up to `timeout`) and gives the delivery rate
  // in messages per second, from `start` to the last arrival. A shortfall is
  // reported on standard error and the rate counts what did arrive.
  double RateSince(Clock::time_point start, std::size_t count, std::chrono::milliseconds timeout);
  // The payload of the first message counted since Expect.
  std::string first_payload();

  DeliveryCounter() = default;  // use Open

 private:
  void OnMessage(std::string_view topic, std::string_view payload);
  void Count(const std::string& topic, bool prefix);

  std::mutex mu_;
  std::condition_variable changed_;
  std::string topic_;       // guarded by mu_
  bool prefix_ = false;     // guarded by mu_: topic_ is a prefix
  std::string first_;       // guarded by mu_
  std::size_t count_ = 0;   // guarded by mu_
  std::size_t target_ = 0;  // guarded by mu_: wake the waiter at this count
  Clock::time_point last_;  // guarded by mu_
  // Last, so that it goes first: no delivery arrives once the rest is gone.
  std::unique_ptr<testing::RawSubscriber> subscriber_;
};

}  // namespace rowcast::bench
