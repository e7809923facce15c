/*
 * Ties each mq.mqtt.* settings key to a field of MQTTConfig, with its default as text and a help
 * line, and defines the back end's table row. The row's two functions take the whole Config and
 * work on the same MQTT part: one has DescribeMQTTKeys fill it, the other opens the queue from it.
 */
#include "sdk/mq/mqtt/queue.h"

namespace rowcast::mq {

// The password has no built-in value: the shipped settings file carries it,
// so no secret lives in the binary.
void DescribeMQTTKeys(MQTTConfig& c, const settings::KeyVisit& key) {
  key({"mq.mqtt.host", ROWCAST_KEY_FIELD("MQ.MQTT.", c, Host), "mqtt", "MQTT broker host"});
  key({"mq.mqtt.port", ROWCAST_KEY_FIELD("MQ.MQTT.", c, Port), "1883", "its port"});
  key({"mq.mqtt.username", ROWCAST_KEY_FIELD("MQ.MQTT.", c, Username), "admin", "user name"});
  key({"mq.mqtt.password", ROWCAST_KEY_FIELD("MQ.MQTT.", c, Password), "", "password (the example file has one)",
       settings::kSecret});
  // OptionsFrom turns 0 into 60, then refuses anything outside 5 to 65535: 3 fails the open, 0
  // does not.
  key({"mq.mqtt.keepAlive", ROWCAST_KEY_FIELD("MQ.MQTT.", c, KeepAlive), "60", "keep-alive, seconds"});
  key({"mq.mqtt.connectTimeout", ROWCAST_KEY_FIELD("MQ.MQTT.", c, ConnectTimeout), "20",
       "connect timeout, seconds"});
  key({"mq.mqtt.protocolVersion", ROWCAST_KEY_FIELD("MQ.MQTT.", c, ProtocolVersion), "4",
       "MQTT protocol level (4 = 3.1.1)"});
  key({"mq.mqtt.bufferSize", ROWCAST_KEY_FIELD("MQ.MQTT.", c, BufferSize), "100000",
       "messages kept in memory while the broker connection is re-established, sent in order once it is back; "
       "the oldest are dropped first when full (0: none kept)"});
  key({"mq.mqtt.qos", ROWCAST_KEY_FIELD("MQ.MQTT.", c, QoS), "0",
       "MQTT quality of service of every publish: 0, or 1 for broker-acknowledged delivery, re-sent after a "
       "reconnect"});
}

// constinit has the row ready before any dynamic initializer runs.
constinit const Backend kMqttBackend = {
    "mqtt", '/', [](const Config& c) { return NewMQTTClient(c.MQTT, c.Buffer); },
    [](Config& c, const settings::KeyVisit& key) { DescribeMQTTKeys(c.MQTT, key); }};

}  // namespace rowcast::mq
