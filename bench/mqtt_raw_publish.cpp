/*
 * Drives libmosquitto directly to time a bare QoS 0 publish loop, and counts on the receiving side
 * what the broker delivers. RawPublish opens its client through ConnectMosquitto and runs all its
 * network traffic on the calling thread. DeliveryCounter takes messages through the callback of
 * its RawSubscriber, and mu_ guards the state that callback shares with the waiting caller. Choose
 * the topic with Expect or ExpectPrefix before publishing, then call WaitFor or RateSince, because
 * choosing a topic resets the count.
 */
#include "mqtt_raw_publish.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

namespace rowcast::bench {
namespace {

using Clock = std::chrono::steady_clock;

void InitOnce() {
  // The library must be initialised before the first mosquitto_new, and later clients must not
  // repeat it.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

void DestroyMosquitto::operator()(mosquitto* m) const { mosquitto_destroy(m); }

Result<MosquittoHandle> ConnectMosquitto(const BrokerAddress& broker, void* user) {
  InitOnce();
  // A null id makes the library generate one, which it accepts only with a clean session (true).
  MosquittoHandle m(mosquitto_new(nullptr, true, user));
  if (!m) return Fail("mosquitto_new failed");
  if (!broker.user.empty()) mosquitto_username_pw_set(m.get(), broker.user.c_str(), broker.password.c_str());
  if (int rc = mosquitto_connect(m.get(), broker.host.c_str(), broker.port, 60); rc != MOSQ_ERR_SUCCESS) {
    return Fail(std::string("connect: ") + mosquitto_strerror(rc));
  }
  return m;
}

mq::Config QueueConfigFor(const BrokerAddress& broker) {
  mq::Config config;
  config.Type = "mqtt";
  config.MQTT.Host = broker.host;
  config.MQTT.Port = broker.port;
  config.MQTT.Username = broker.user;
  config.MQTT.Password = broker.password;
  return config;
}

Result<RawPublishTimes> RawPublish(const BrokerAddress& broker, const std::string& topic,
                                   std::span<const std::string> payloads) {
  // Declared before the client, which holds its address as callback data, so it is destroyed after
  // the client.
  bool connected = false;
  auto m = ConnectMosquitto(broker, &connected);
  if (!m) return Fail(m.error());
  mosquitto_connect_callback_set(m->get(), [](mosquitto*, void* done, int rc) {
    if (rc == 0) *static_cast<bool*>(done) = true;
  });
  // The callback runs inside mosquitto_loop on this thread, so a plain bool is enough. A refused
  // connection leaves it false, and the loop then ends only through an error code.
  while (!connected) {
    if (int rc = mosquitto_loop(m->get(), 100, 1); rc != MOSQ_ERR_SUCCESS) {
      return Fail(std::string("waiting for CONNACK: ") + mosquitto_strerror(rc));
    }
  }
  const auto start = Clock::now();
  for (const std::string& p : payloads) {
    int rc = mosquitto_publish(m->get(), nullptr, topic.c_str(), static_cast<int>(p.size()), p.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(std::string("publish: ") + mosquitto_strerror(rc));
  }
  const auto called = Clock::now();
  while (mosquitto_want_write(m->get())) {
    if (int rc = mosquitto_loop(m->get(), 100, 1); rc != MOSQ_ERR_SUCCESS) {
      return Fail(std::string("draining: ") + mosquitto_strerror(rc));
    }
  }
  // The second time is read before the disconnect below, so closing the connection is not
  // measured.
  RawPublishTimes times{std::chrono::duration<double>(called - start).count(),
                        std::chrono::duration<double>(Clock::now() - start).count()};
  mosquitto_disconnect(m->get());
  mosquitto_loop(m->get(), 100, 1);
  return times;
}

Result<std::unique_ptr<DeliveryCounter>> DeliveryCounter::Open(const BrokerAddress& broker,
                                                               const std::string& filter, int qos) {
  auto counter = std::make_unique<DeliveryCounter>();
  // Moving the unique_ptr out on return leaves the object where it is, so the callback's pointer
  // stays valid.
  DeliveryCounter* c = counter.get();
  try {
    counter->subscriber_ = std::make_unique<testing::RawSubscriber>(
        broker, "", [c](std::string_view topic, std::string_view payload) { c->OnMessage(topic, payload); });
    counter->subscriber_->Subscribe(filter, qos);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return counter;
}

void DeliveryCounter::Expect(const std::string& topic) { Count(topic, false); }
void DeliveryCounter::ExpectPrefix(const std::string& prefix) { Count(prefix, true); }

void DeliveryCounter::Count(const std::string& topic, bool prefix) {
  std::lock_guard lock(mu_);
  topic_ = topic;
  prefix_ = prefix;
  first_.clear();
  count_ = 0;
  target_ = 0;
}

std::string DeliveryCounter::first_payload() {
  std::lock_guard lock(mu_);
  return first_;
}

// The predicate is tested before sleeping, so messages that arrived before the call count too. The
// result may be below `count` after a timeout, or above it.
std::size_t DeliveryCounter::WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  target_ = count;
  changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  return count_;
}

DeliveryCounter::Clock::time_point DeliveryCounter::last_arrival() {
  std::lock_guard lock(mu_);
  return last_;
}

double DeliveryCounter::RateSince(Clock::time_point start, std::size_t count, std::chrono::milliseconds timeout) {
  const std::size_t got = WaitFor(count, timeout);
  if (got < count) std::fprintf(stderr, "only %zu of %zu messages delivered\n", got, count);
  // 200000 messages in 2 s give 100000 per second. last_arrival locks mu_ itself, so the lock must
  // not be held here.
  return static_cast<double>(got) / std::chrono::duration<double>(last_arrival() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Nine values give index 4, four give index 2; `v` must not be empty.
  return v[v.size() / 2];
}

void DeliveryCounter::OnMessage(std::string_view topic, std::string_view payload) {
  std::lock_guard lock(mu_);
  if (prefix_ ? !topic.starts_with(topic_) : topic != topic_) return;
  if (count_++ == 0) first_.assign(payload);
  last_ = Clock::now();
  // count_ rises by one under the lock, so it cannot skip target_, and the waiter is woken once
  // rather than per message.
  if (count_ == target_) changed_.notify_all();
}

}  // namespace rowcast::bench
