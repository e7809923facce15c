#include "mqtt_raw_publish.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace rowcast::bench {
namespace {

using Clock = std::chrono::steady_clock;

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

void DestroyMosquitto::operator()(mosquitto* m) const { mosquitto_destroy(m); }

Result<MosquittoHandle> ConnectMosquitto(const BrokerAddress& broker, void* user) {
  InitOnce();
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
  bool connected = false;
  auto m = ConnectMosquitto(broker, &connected);
  if (!m) return Fail(m.error());
  mosquitto_connect_callback_set(m->get(), [](mosquitto*, void* done, int rc) {
    if (rc == 0) *static_cast<bool*>(done) = true;
  });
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
  RawPublishTimes times{std::chrono::duration<double>(called - start).count(),
                        std::chrono::duration<double>(Clock::now() - start).count()};
  mosquitto_disconnect(m->get());
  mosquitto_loop(m->get(), 100, 1);
  return times;
}

Result<std::unique_ptr<DeliveryCounter>> DeliveryCounter::Open(const BrokerAddress& broker,
                                                               const std::string& filter, int qos) {
  auto counter = std::make_unique<DeliveryCounter>();
  auto m = ConnectMosquitto(broker, counter.get());
  if (!m) return Fail(m.error());
  counter->mosq_ = m->release();
  mosquitto_message_callback_set(counter->mosq_, &DeliveryCounter::OnMessage);
  mosquitto_subscribe_callback_set(counter->mosq_, &DeliveryCounter::OnSubscribe);
  mosquitto_loop_start(counter->mosq_);
  if (int rc = mosquitto_subscribe(counter->mosq_, nullptr, filter.c_str(), qos); rc != MOSQ_ERR_SUCCESS) {
    return Fail(std::string("subscribe: ") + mosquitto_strerror(rc));
  }
  std::unique_lock lock(counter->mu_);
  if (!counter->changed_.wait_for(lock, std::chrono::seconds(10), [&] { return counter->subscribed_; })) {
    return Fail("no SUBACK");
  }
  lock.unlock();
  return counter;
}

DeliveryCounter::~DeliveryCounter() {
  if (mosq_ == nullptr) return;
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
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
  return static_cast<double>(got) / std::chrono::duration<double>(last_arrival() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void DeliveryCounter::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<DeliveryCounter*>(self);
  std::lock_guard lock(c->mu_);
  const std::string_view topic(m->topic);
  if (c->prefix_ ? !topic.starts_with(c->topic_) : topic != c->topic_) return;
  if (c->count_++ == 0) c->first_.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  c->last_ = Clock::now();
  if (c->count_ == c->target_) c->changed_.notify_all();
}

void DeliveryCounter::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* c = static_cast<DeliveryCounter*>(self);
  std::lock_guard lock(c->mu_);
  c->subscribed_ = true;
  c->changed_.notify_all();
}

}  // namespace rowcast::bench
