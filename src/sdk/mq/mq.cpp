#include "sdk/mq/mq.h"

#include <string_view>

#include "sdk/mq/kafka.h"
#include "sdk/mq/mqtt.h"
#include "sdk/mq/rabbit.h"

namespace rowcast::mq {
namespace {

// The back ends by type, upper case.
struct Backend {
  std::string_view type;
  Result<Queue> (*make)(const Config&);
};

constexpr Backend kBackends[] = {
    {"MQTT", [](const Config& c) { return NewMQTTClient(c.MQTT); }},
    {"RABBIT", [](const Config& c) { return NewRabbitClient(c.Rabbit); }},
    {"KAFKA", [](const Config& c) { return NewKafkaClient(c.Kafka); }},
};

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<Queue> NewMQ(const Config& config) {
  const std::string type = AsciiUpper(config.Type);
  for (const Backend& backend : kBackends) {
    if (backend.type != type) continue;
    return backend.make(config);
  }
  return Fail("未知mq类型");
}

}  // namespace rowcast::mq
