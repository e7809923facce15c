#include "raw_subscriber.h"

#include <mosquitto.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace rowcast::testing {

RawSubscriber::RawSubscriber(const BrokerAddress& broker, const std::string& client_id, OnMessage on_message)
    : on_message_(std::move(on_message)) {
  mosquitto_lib_init();
  const bool persistent = !client_id.empty();
  mosq_ = mosquitto_new(persistent ? client_id.c_str() : nullptr, /*clean_session=*/!persistent, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  if (!broker.user.empty()) mosquitto_username_pw_set(mosq_, broker.user.c_str(), broker.password.c_str());
  mosquitto_connect_callback_set(mosq_, &RawSubscriber::Connected);
  mosquitto_message_callback_set(mosq_, &RawSubscriber::Delivered);
  mosquitto_subscribe_callback_set(mosq_, &RawSubscriber::Acknowledged);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (int rc = mosquitto_connect(mosq_, broker.host.c_str(), broker.port, 60); rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error(std::string("subscriber connect: ") + mosquitto_strerror(rc));
  }
  mosquitto_loop_start(mosq_);
}

RawSubscriber::~RawSubscriber() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void RawSubscriber::Subscribe(const std::string& filter, int qos, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    filters_.emplace_back(filter, qos);
  }
  int mid = 0;
  if (int rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos); rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("subscribe: ") + mosquitto_strerror(rc));
  }
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return std::ranges::find(acknowledged_, mid) != acknowledged_.end(); })) {
    throw std::runtime_error("no SUBACK for " + filter);
  }
}

std::vector<Delivery> RawSubscriber::WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  return received_;
}

bool RawSubscriber::WaitForPayload(std::string_view payload, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::ranges::any_of(received_, [&](const Delivery& d) { return d.payload == payload; });
  });
}

std::vector<Delivery> RawSubscriber::WaitForExactly(std::size_t count, std::chrono::milliseconds quiet,
                                                    std::chrono::milliseconds timeout) {
  WaitFor(count, timeout);
  return Settle(quiet);
}

std::vector<Delivery> RawSubscriber::Settle(std::chrono::milliseconds quiet) {
  std::this_thread::sleep_for(quiet);
  return Received();
}

void RawSubscriber::WaitUntilQuiet(std::chrono::milliseconds quiet) {
  for (std::size_t before = count();; before = count()) {
    std::this_thread::sleep_for(quiet);
    if (count() == before) return;
  }
}

std::vector<Delivery> RawSubscriber::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> RawSubscriber::Payloads() {
  std::vector<std::string> out;
  for (Delivery& d : Received()) out.push_back(std::move(d.payload));
  return out;
}

std::size_t RawSubscriber::count() {
  std::lock_guard lock(mu_);
  return count_;
}

void RawSubscriber::Connected(mosquitto* mosq, void* self, int rc) {
  auto* s = static_cast<RawSubscriber*>(self);
  if (rc != 0) return;
  // The first connection has nothing to renew: Subscribe makes the subscriptions.
  if (!std::exchange(s->connected_before_, true)) return;
  std::lock_guard lock(s->mu_);
  for (const auto& [filter, qos] : s->filters_) mosquitto_subscribe(mosq, nullptr, filter.c_str(), qos);
}

void RawSubscriber::Delivered(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<RawSubscriber*>(self);
  const std::string_view payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  if (s->on_message_) s->on_message_(m->topic, payload);
  std::lock_guard lock(s->mu_);
  if (!s->on_message_) s->received_.push_back(Delivery{m->topic, std::string(payload), m->qos, m->retain});
  ++s->count_;
  s->changed_.notify_all();
}

void RawSubscriber::Acknowledged(mosquitto*, void* self, int mid, int, const int*) {
  auto* s = static_cast<RawSubscriber*>(self);
  std::lock_guard lock(s->mu_);
  s->acknowledged_.push_back(mid);
  s->changed_.notify_all();
}

}  // namespace rowcast::testing
