/*
 * Ties the AMQP client into the settings and the backend table. A visitor is handed one entry per
 * `mq.rabbit` key, bound to its RabbitMQConfig field; kAmqpBackend pairs that walk with the
 * factory that builds the client from the filled record.
 */
#include "sdk/mq/amqp/queue.h"

namespace rowcast::mq {

// The password has no built-in value: the shipped settings file carries it,
// so no secret lives in the binary.
void DescribeRabbitKeys(RabbitMQConfig& c, const settings::KeyVisit& key) {
  key({"mq.rabbit.host", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, Host), "rabbit", "AMQP broker host"});
  // The field itself starts at 0, which OptionsFrom refuses, as it does anything outside 1 to
  // 65535.
  key({"mq.rabbit.port", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, Port), "5672", "its port"});
  key({"mq.rabbit.username", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, Username), "admin", "user name"});
  key({"mq.rabbit.password", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, Password), "",
       "password (the example file has one)", settings::kSecret});
  key({"mq.rabbit.vHost", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, VHost), nullptr, "virtual host (\"/\" when empty)"});
  // Also the fallback for subscriptions; with neither this nor a context exchange, both fail.
  key({"mq.rabbit.exchange", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, Exchange), nullptr,
       "exchange of publishes whose request names none"});
  key({"mq.rabbit.queue", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, Queue), nullptr,
       "queue of publishes whose request names none"});
  key({"mq.rabbit.bufferSize", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, BufferSize), "100000",
       "publishes kept in memory while the broker connection is re-established; the oldest are dropped first "
       "when full (0: none kept)"});
  // When on, each publish holds the connection's mutex until its ack or nack, so publishers wait
  // in turn.
  key({"mq.rabbit.confirm", ROWCAST_KEY_FIELD("MQ.Rabbit.", c, Confirm), "false",
       "publisher confirms: a publish returns once the broker has taken the message"});
}

// The '.' matches the separator queue.cpp uses to join and split routing keys.
constinit const Backend kAmqpBackend = {
    "rabbit", '.', [](const Config& c) { return NewRabbitClient(c.Rabbit, c.Buffer); },
    [](Config& c, const settings::KeyVisit& key) { DescribeRabbitKeys(c.Rabbit, key); }};

}  // namespace rowcast::mq
