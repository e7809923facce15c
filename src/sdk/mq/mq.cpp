#include "sdk/mq/mq.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <string_view>

#include "sdk/mq/kafka/queue.h"
#include "sdk/mq/mqtt/queue.h"
#include "sdk/mq/amqp/queue.h"

namespace rowcast::mq {

namespace {

// The back ends by type, upper case, with the separator of their topic
// texts, how each is made and its settings keys.
struct Backend {
  std::string_view type;
  char separator;
  Result<Queue> (*make)(const Config&);  // with a checked Config::Buffer
  void (*keys)(Config&, const settings::KeyVisit&);
};

constexpr Backend kBackends[] = {
    {"MQTT", '/', [](const Config& c) { return NewMQTTClient(c.MQTT, c.Buffer); },
     [](Config& c, const settings::KeyVisit& key) { DescribeMQTTKeys(c.MQTT, key); }},
    {"RABBIT", '.', [](const Config& c) { return NewRabbitClient(c.Rabbit, c.Buffer); },
     [](Config& c, const settings::KeyVisit& key) { DescribeRabbitKeys(c.Rabbit, key); }},
    {"KAFKA", '/', [](const Config& c) { return NewKafkaClient(c.Kafka, c.Buffer); },
     [](Config& c, const settings::KeyVisit& key) { DescribeKafkaKeys(c.Kafka, key); }},
};

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const Backend* BackendOf(std::string_view type) {
  const std::string upper = AsciiUpper(type);
  for (const Backend& backend : kBackends) {
    if (backend.type == upper) return &backend;
  }
  return nullptr;
}

}  // namespace

Result<Queue> NewMQ(const Config& config) {
  const Backend* backend = BackendOf(config.Type);
  if (backend == nullptr) return Fail("未知mq类型");
  if (Status s = CheckBuffer(config.Buffer); !s) return Fail(s.error());
  return backend->make(config);
}

Status CheckBuffer(const BufferConfig& buffer) {
  if (buffer.WhenFull == "dropOldest" || buffer.WhenFull == "block") return {};
  return Fail(fmt::format("mq.buffer.whenFull 无效: \"{}\" (应为 dropOldest 或 block)", buffer.WhenFull));
}

void DescribeKeys(Config& c, const settings::KeyVisit& key) {
  key({"mq.type", ROWCAST_KEY_FIELD("MQ.", c, Type), "mqtt", "`mqtt`, `rabbit` or `kafka`"});
  key({"mq.timeout", ROWCAST_KEY_FIELD("MQ.", c, Timeout), "60s", "deadline of each publish"});
  key({"mq.buffer.dir", ROWCAST_KEY_FIELD("MQ.", c, Buffer.Dir), "",
       "directory of the store on disk where publishes wait while the broker cannot take them, kept across "
       "restarts; empty: they wait in memory, bounded by the back end's bufferSize"});
  key({"mq.buffer.maxBytes", ROWCAST_KEY_FIELD("MQ.", c, Buffer.MaxBytes), "1073741824",
       "bound of the store's files, bytes"});
  key({"mq.buffer.whenFull", ROWCAST_KEY_FIELD("MQ.", c, Buffer.WhenFull), "dropOldest",
       "a full store: `dropOldest` gives up its oldest messages (counted as dropped), `block` makes publishing "
       "wait"});
  for (const Backend& backend : kBackends) backend.keys(c, key);
}

Result<char> TopicSeparator(std::string_view type) {
  const Backend* backend = BackendOf(type);
  if (backend == nullptr) return Fail("未知mq类型");
  return backend->separator;
}

Status CheckType(std::string_view type) {
  if (BackendOf(type) != nullptr) return {};
  return Fail(fmt::format("未知mq类型: \"{}\"; mq.type is mqtt, rabbit or kafka", type));
}

}  // namespace rowcast::mq
