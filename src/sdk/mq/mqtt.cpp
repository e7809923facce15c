#include "sdk/mq/mqtt.h"

#include <mosquitto.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/base/task_pool.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mqtt_client.h"
#include "sdk/mq/topic.h"

namespace rowcast::mq {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kCleanUpGrace{250};

// Runs posted tasks one after another on a thread of its own, in post order.
class SerialWorker {
 public:
  SerialWorker() : thread_([this] { Work(); }) {}
  ~SerialWorker() { Stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // False once stopped: the task is dropped.
  bool Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
  }

  // Waits until every task posted so far has run.
  void Drain() {
    std::promise<void> done;
    std::future<void> drained = done.get_future();
    if (Post([&done] { done.set_value(); })) drained.wait();
  }

  // Drops tasks not yet started and waits for the running one.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      tasks_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;
};

// A subscription's handler and split count.
struct Route {
  int split;
  Handler handler;
};

struct Received {
  std::string topic;
  std::string payload;
};

// The MQTT back end.
class mqtt final : public MQ, private MqttClient::Listener {
 public:
  mqtt() = default;
  ~mqtt() override { CleanUp(); }

  Status Open(MqttClient::Options options) {
    auto client = MqttClient::Open(std::move(options), *this);
    if (!client) return Fail(client.error());
    client_ = std::move(*client);
    // The first connect notification is written before the queue is handed
    // out; observers registered later hear of reconnections only.
    notifier_.Drain();
    return {};
  }

  // Disconnects for good; no notification follows. Idempotent.
  void CleanUp() {
    if (client_) client_->Close(kCleanUpGrace);
    notifier_.Stop();
  }

  void Callback(std::shared_ptr<mq::Callback> observer) override {
    std::unique_lock lock(lock_);
    callbacks_.push_back(std::move(observer));
  }

  Status Consume(const Context&, const std::vector<std::string>& parts, int split, Handler handler) override {
    std::string filter = JoinTopic(parts, '/');
    // The route goes in first: a message may follow the SUBACK at once.
    std::shared_ptr<const Route> previous = SetRoute(filter, std::make_shared<const Route>(split, std::move(handler)));
    Status subscribed = client_->Subscribe(filter);
    if (!subscribed) SetRoute(filter, std::move(previous));
    return subscribed;
  }

  Status Publish(const Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    JoinedTopic topic(parts, '/');
    return client_->Publish(topic.c_str(), topic.view().size(), payload);
  }

  Status UnSubscription(const Context&, const std::vector<std::string>& parts) override {
    std::string filter = JoinTopic(parts, '/');
    Status unsubscribed = client_->Unsubscribe(filter);
    SetRoute(filter, nullptr);
    return unsubscribed;
  }

 private:
  // MqttClient::Listener, on the client's loop thread: hand over and return.
  void OnConnected() override {
    notifier_.Post([this] { NotifyConnect(); });
  }
  void OnLost(const std::string& cause) override {
    notifier_.Post([this, cause] { NotifyLost(cause); });
  }
  void OnMessage(std::string topic, std::string payload) override {
    std::vector<std::shared_ptr<const Route>> routes = RoutesFor(topic);
    if (routes.empty()) return;
    auto message = std::make_shared<const Received>(std::move(topic), std::move(payload));
    for (auto& route : routes) {
      handlers_.Submit([route, message] {
        route->handler(message->topic, SplitTopic(message->topic, '/', route->split), message->payload);
      });
    }
  }

  void NotifyConnect() {
    logger::Infof("MQTT 已连接");
    std::unique_lock lock(lock_);
    for (const auto& observer : callbacks_) {
      if (Status s = observer->Connect(*this); !s) logger::Fatalf("connect callback err, {}", s.error().text());
    }
  }

  void NotifyLost(const std::string& cause) {
    if (!cause.empty()) logger::Errorf("MQTT Lost错误: {}", cause);
    std::unique_lock lock(lock_);
    for (const auto& observer : callbacks_) {
      if (Status s = observer->Lost(*this); !s) logger::Fatalf("lost callback err, {}", s.error().text());
    }
  }

  // Replaces the route of `filter` (nullptr removes it); returns the old one.
  std::shared_ptr<const Route> SetRoute(const std::string& filter, std::shared_ptr<const Route> route) {
    std::unique_lock lock(routes_mu_);
    auto it = routes_.find(filter);
    std::shared_ptr<const Route> previous = it == routes_.end() ? nullptr : it->second;
    if (route) {
      routes_[filter] = std::move(route);
    } else if (it != routes_.end()) {
      routes_.erase(it);
    }
    return previous;
  }

  std::vector<std::shared_ptr<const Route>> RoutesFor(const std::string& topic) {
    std::vector<std::shared_ptr<const Route>> matched;
    std::shared_lock lock(routes_mu_);
    for (const auto& [filter, route] : routes_) {
      bool match = false;
      if (mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &match) == MOSQ_ERR_SUCCESS && match) {
        matched.push_back(route);
      }
    }
    return matched;
  }

  std::shared_mutex lock_;  // guards callbacks_; held for writing by every notification
  std::unique_ptr<MqttClient> client_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::shared_mutex routes_mu_;
  std::map<std::string, std::shared_ptr<const Route>> routes_;  // by topic filter; guarded by routes_mu_

  // Declared last: destroyed first, after CleanUp has stopped the client.
  TaskPool handlers_;
  SerialWorker notifier_;
};

// The client settings from the host settings; 0 stands for the defaults.
Result<MqttClient::Options> OptionsFrom(const MQTTConfig& config) {
  MqttClient::Options o;
  o.host = config.Host;
  o.port = config.Port > 0 && config.Port <= 65535 ? static_cast<int>(config.Port) : 0;
  o.username = config.Username;
  o.password = config.Password;
  const std::uint64_t keep_alive = config.KeepAlive == 0 ? 60 : config.KeepAlive;
  if (keep_alive < 5 || keep_alive > 65535) {
    return Fail(fmt::format("mq.mqtt.keepAlive 无效: {} (应为 5 到 65535 秒)", config.KeepAlive));
  }
  o.keep_alive_s = static_cast<int>(keep_alive);
  const std::uint64_t timeout_s = config.ConnectTimeout == 0 ? 20 : std::min<std::uint64_t>(config.ConnectTimeout, 86400);
  o.connect_timeout = std::chrono::seconds(timeout_s);
  const std::uint64_t version = config.ProtocolVersion == 0 ? MQTT_PROTOCOL_V311 : config.ProtocolVersion;
  if (version != MQTT_PROTOCOL_V31 && version != MQTT_PROTOCOL_V311 && version != MQTT_PROTOCOL_V5) {
    return Fail(fmt::format("mq.mqtt.protocolVersion 无效: {} (应为 3、4 或 5)", config.ProtocolVersion));
  }
  o.protocol_version = static_cast<int>(version);
  if (config.QoS > 1) return Fail(fmt::format("mq.mqtt.qos 无效: {} (应为 0 或 1)", config.QoS));
  o.qos = static_cast<int>(config.QoS);
  o.buffer_size = static_cast<std::size_t>(config.BufferSize);
  return o;
}

}  // namespace

Result<Queue> NewMQTTClient(const MQTTConfig& config) {
  Result<MqttClient::Options> options = OptionsFrom(config);
  if (!options) return Fail(options.error());
  auto queue = std::make_shared<mqtt>();
  if (Status opened = queue->Open(std::move(*options)); !opened) return Fail(opened.error());
  std::function<void()> clean_up = [queue] { queue->CleanUp(); };
  return Queue{queue, std::move(clean_up)};
}

}  // namespace rowcast::mq
