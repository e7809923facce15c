/*
 * Ties the `mq.kafka.*` settings to the KafkaConfig fields and offers the back end as one constant
 * record holding its name, topic separator, client factory and key description.
 */
#include "sdk/mq/kafka/queue.h"

namespace rowcast::mq {

void DescribeKafkaKeys(KafkaConfig& c, const settings::KeyVisit& key) {
  key({"mq.kafka.brokers", ROWCAST_KEY_FIELD("MQ.Kafka.", c, Brokers), "kafka:9092", "bootstrap brokers"});
  key({"mq.kafka.version", ROWCAST_KEY_FIELD("MQ.Kafka.", c, Version), nullptr, "Kafka protocol version"});
  // When empty, Consume fails but publishing still works.
  key({"mq.kafka.groupID", ROWCAST_KEY_FIELD("MQ.Kafka.", c, GroupID), nullptr, "consumer group"});
  key({"mq.kafka.clientID", ROWCAST_KEY_FIELD("MQ.Kafka.", c, ClientID), nullptr, "client id"});
  // 0 makes the client use 5.
  key({"mq.kafka.maxOpenRequests", ROWCAST_KEY_FIELD("MQ.Kafka.", c, MaxOpenRequests), nullptr,
       "requests in flight"});
  key({"mq.kafka.balancer", ROWCAST_KEY_FIELD("MQ.Kafka.", c, Balancer), nullptr, "partition balancer"});
  key({"mq.kafka.partition", ROWCAST_KEY_FIELD("MQ.Kafka.", c, Partition), nullptr, "fixed partition"});
  key({"mq.kafka.autoCommit", ROWCAST_KEY_FIELD("MQ.Kafka.", c, AutoCommit), nullptr, "consumer auto-commit"});
  // With 0, a publish during an outage fails unless the outbox is on disk.
  key({"mq.kafka.bufferSize", ROWCAST_KEY_FIELD("MQ.Kafka.", c, BufferSize), "100000",
       "publishes kept in memory while every broker is down, sent in order once one answers; the oldest are "
       "dropped first when full (0: none kept)"});
}

// constinit makes the record ready before any dynamic initializer runs, whatever the link order.
constinit const Backend kKafkaBackend = {
    "kafka", '/', [](const Config& c) { return NewKafkaClient(c.Kafka, c.Buffer); },
    [](Config& c, const settings::KeyVisit& key) { DescribeKafkaKeys(c.Kafka, key); }};

}  // namespace rowcast::mq
