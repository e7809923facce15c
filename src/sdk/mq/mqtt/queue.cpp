#include "sdk/mq/mqtt/queue.h"

#include <mosquitto.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/base/mutex.h"
#include "sdk/base/serial_worker.h"
#include "sdk/base/task_pool.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mqtt/client.h"
#include "sdk/mq/observers.h"
#include "sdk/mq/topic.h"
#include "sdk/mq/topic_match.h"

namespace rowcast::mq {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kCleanUpGrace{250};

// A subscription's handler and split count.
struct Route {
  int split;
  Handler handler;
};

// One arrival, shared read-only by the tasks of all routes it matches, so the payload is not
// copied per handler.
struct Received {
  std::string topic;
  std::string payload;
};

// The MQTT back end.
class MqttQueue final : public MQ, private MqttClient::Listener {
 public:
  MqttQueue() = default;
  ~MqttQueue() override { CleanUp(); }

  Status Open(MqttClient::Options options) {
    auto client = MqttClient::Open(std::move(options), *this, counters_);
    if (!client) return Fail(client.error());
    client_ = std::move(*client);
    // The first connect notification is written before the queue is handed
    // out; observers registered later hear of reconnections only.
    notifier_.Drain();
    return {};
  }

  // Disconnects for good; no notification follows. Idempotent.
  void CleanUp() {
    // Null when opening failed. The client is closed before the worker stops because its loop
    // thread posts to that worker, and the gauge is cleared last so that a late connect cannot
    // leave it at 1.
    if (client_) client_->Close(kCleanUpGrace);
    notifier_.Stop();
    counters_.connected.Set(0);
  }

  // The mq:: prefix is needed: inside this class plain Callback names this method, not the type.
  void Callback(std::shared_ptr<mq::Callback> observer) override { observers_.Add(std::move(observer)); }

  Status Consume(const Context&, const std::vector<std::string>& parts, int split, Handler handler) override {
    std::string filter = JoinTopic(parts, '/');
    // The route goes in first: a message may follow the SUBACK at once.
    std::shared_ptr<const Route> previous = SetRoute(filter, std::make_shared<const Route>(split, std::move(handler)));
    Status subscribed = client_->Subscribe(filter);
    // Puts back the handler an earlier Consume set for the same filter; with none, previous is
    // null and the new route is removed.
    if (!subscribed) SetRoute(filter, std::move(previous));
    return subscribed;
  }

  Status Publish(const Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    JoinedTopic topic(parts, '/');
    Status published = client_->Publish(topic.c_str(), topic.view().size(), payload);
    if (!published) counters_.failed.Add();  // the client counts what the broker takes
    return published;
  }

  // Messages leave `buffered` and `in_flight` once the broker took them.
  Status WaitTaken(const Context& ctx) override { return WaitSettled(ctx); }

  Status UnSubscription(const Context&, const std::vector<std::string>& parts) override {
    std::string filter = JoinTopic(parts, '/');
    Status unsubscribed = client_->Unsubscribe(filter);
    // Removed even when the client reports an error, so later messages no longer reach the
    // handler. Tasks already submitted hold their own reference and still run.
    SetRoute(filter, nullptr);
    return unsubscribed;
  }

 private:
  // MqttClient::Listener, on the client's loop thread: hand over and return.
  void OnConnected() override {
    if (connected_before_) counters_.reconnects.Add();
    connected_before_ = true;
    counters_.connected.Set(1);
    notifier_.Post([this] { NotifyConnect(); });
  }
  // The replay is reported after the connect notification that preceded it.
  void OnFlushed(const Flushed& flushed) override {
    notifier_.Post([flushed] { outbox_log::Flushed("MQTT", flushed); });
  }
  void OnLost(const std::string& cause) override {
    counters_.connected.Set(0);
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
    observers_.NotifyConnect(*this);
  }

  void NotifyLost(const std::string& cause) {
    // An empty cause skips only the log record; the observers are still told.
    if (!cause.empty()) logger::Errorf("MQTT Lost错误: {}", cause);
    observers_.NotifyLost(*this);
  }

  // Replaces the route of `filter` (nullptr removes it); returns the old one.
  std::shared_ptr<const Route> SetRoute(const std::string& filter, std::shared_ptr<const Route> route) {
    WriterLock lock(routes_mu_);
    auto it = routes_.find(filter);
    // Copied before the assignment below, which overwrites the same map entry.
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
    // The result holds references of its own, so the lock is released before a handler is
    // submitted.
    ReaderLock lock(routes_mu_);
    for (const auto& [filter, route] : routes_) {
      if (MatchesTopicFilter(filter, topic)) matched.push_back(route);
    }
    return matched;
  }

  std::unique_ptr<MqttClient> client_;
  Observers observers_;
  bool connected_before_ = false;  // used by the client's loop thread only

  SharedMutex routes_mu_;
  std::map<std::string, std::shared_ptr<const Route>> routes_ GUARDED_BY(routes_mu_);  // by topic filter

  // Declared last: destroyed first, after CleanUp has stopped the client.
  TaskPool handlers_;
  SerialWorker notifier_;
};

// The client settings from the host settings; 0 stands for the defaults.
Result<MqttClient::Options> OptionsFrom(const MQTTConfig& config) {
  MqttClient::Options o;
  o.host = config.Host;
  // libmosquitto reads port 0 as "host is a Unix socket path".
  if (config.Port < 1 || config.Port > 65535) {
    return Fail(fmt::format("mq.mqtt.port 无效: {} (应为 1 到 65535)", config.Port));
  }
  o.port = static_cast<int>(config.Port);
  o.username = config.Username;
  o.password = config.Password;
  // Zero is replaced before the range check, while the error text shows the value as configured.
  const std::uint64_t keep_alive = config.KeepAlive == 0 ? 60 : config.KeepAlive;
  if (keep_alive < 5 || keep_alive > 65535) {
    return Fail(fmt::format("mq.mqtt.keepAlive 无效: {} (应为 5 到 65535 秒)", config.KeepAlive));
  }
  o.keep_alive_s = static_cast<int>(keep_alive);
  // The cap applies before the conversion to seconds: 100000 becomes 86400 and is not an error.
  const std::uint64_t timeout_s = config.ConnectTimeout == 0 ? 20 : std::min<std::uint64_t>(config.ConnectTimeout, 86400);
  o.connect_timeout = std::chrono::seconds(timeout_s);
  const std::uint64_t version = config.ProtocolVersion == 0 ? MQTT_PROTOCOL_V311 : config.ProtocolVersion;
  if (version != MQTT_PROTOCOL_V31 && version != MQTT_PROTOCOL_V311 && version != MQTT_PROTOCOL_V5) {
    return Fail(fmt::format("mq.mqtt.protocolVersion 无效: {} (应为 3、4 或 5)", config.ProtocolVersion));
  }
  o.protocol_version = static_cast<int>(version);
  // Level 2 is refused here, not lowered to 1.
  if (config.QoS > 1) return Fail(fmt::format("mq.mqtt.qos 无效: {} (应为 0 或 1)", config.QoS));
  o.qos = static_cast<int>(config.QoS);
  // Zero is passed on unchanged here, as it means that no messages are kept.
  o.buffer_size = static_cast<std::size_t>(config.BufferSize);
  return o;
}

}  // namespace

Result<Queue> NewMQTTClient(const MQTTConfig& config, const BufferConfig& buffer) {
  Result<MqttClient::Options> options = OptionsFrom(config);
  if (!options) return Fail(options.error());
  options->buffer = buffer;
  auto queue = std::make_shared<MqttQueue>();
  if (Status opened = queue->Open(std::move(*options)); !opened) return Fail(opened.error());
  std::function<void()> clean_up = [queue] { queue->CleanUp(); };
  return Queue{queue, std::move(clean_up)};
}

}  // namespace rowcast::mq
