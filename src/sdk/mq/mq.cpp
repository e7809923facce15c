#include "sdk/mq/mq.h"

#include <string_view>

#include "sdk/mq/kafka/queue.h"
#include "sdk/mq/mqtt/queue.h"
#include "sdk/mq/amqp/queue.h"

namespace rowcast::mq {
namespace {

// The back ends by type, upper case, with the separator of their topic texts.
struct Backend {
  std::string_view type;
  char separator;
  Result<Queue> (*make)(const Config&);
};

constexpr Backend kBackends[] = {
    {"MQTT", '/', [](const Config& c) { return NewMQTTClient(c.MQTT); }},
    {"RABBIT", '.', [](const Config& c) { return NewRabbitClient(c.Rabbit); }},
    {"KAFKA", '/', [](const Config& c) { return NewKafkaClient(c.Kafka); }},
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
  return backend->make(config);
}

Result<char> TopicSeparator(std::string_view type) {
  const Backend* backend = BackendOf(type);
  if (backend == nullptr) return Fail("未知mq类型");
  return backend->separator;
}

}  // namespace rowcast::mq
