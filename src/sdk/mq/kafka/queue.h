// The Kafka back end of MQ, on librdkafka.
//
// Addressing: Kafka topics are flat, so the parts are folded: the first part
// names the Kafka topic, the others joined with "/" are the message key (a
// single part is its own key: "logs" goes to topic logs with key logs). A
// subscriber gets "<topic>/<key>" back as topic text and filters it with
// mqttMatch (topic_match.h) against the parts joined with "/"; the handler
// gets that text split at "/".
//
// Publishing: one producer, made with the queue, shared by every publisher.
// A publish waits for its own delivery report (the leader's acknowledgement;
// no added linger), so publishes from several threads are in flight together.
// Without an acknowledgement within 30 s it fails ("发送消息错误:Local:
// Message timed out"). Once librdkafka reports every broker down, the queue
// counts as not connected ("Kafka Lost错误: <reason>") and later publishes
// are kept in a bounded buffer (KafkaConfig::BufferSize, the oldest dropped
// first) instead of each waiting out that time; a broker is asked every
// second whether it answers again, and then the buffer is sent in order,
// before newer publishes. A thread of the queue serves the producer's events
// while no publisher waits. Counts: published on a delivery report without
// error; a kept message whose delivery fails is dropped.
// The partition is chosen by KafkaConfig::Balancer (balancer.h).
// KafkaConfig::Partition is accepted but never overrides the balancer.
//
// Subscriptions: each has a consumer of its own in group KafkaConfig::GroupID
// (range assignment; a new group starts at the newest offset; automatic
// commit as KafkaConfig::AutoCommit says, else on, once a second). An offset
// is stored for that commit once its message's handler has returned. A
// subscription lives for one group session: from the first assignment
// ("kafka handler setup,...") to the next revocation ("kafka handler
// cleanup,..."), which a rebalance, a fatal consumer error (or the loss of
// every broker) or the end of the request context given to Consume brings
// about; other consumer errors are only logged, librdkafka recovers from
// them. Then "订阅数据,发起停止,topic:[<parts>]" is logged and, one second
// later, "lost callback" with every observer's Lost and "connect callback"
// with every observer's Connect (an observer subscribes again from there).
// UnSubscription ends the subscriptions made with the same parts and closes
// their consumers without notifying the observers; called from such a
// subscription's own handler, it does not wait for that handler.
//
// The member id is logged as the group coordinator assigned it; librdkafka
// does not tell the generation id, which is logged as -1.
//
// Thread-safety: every operation may be called from any number of threads.
// Handlers of one subscription run on its consumer thread, one message at a
// time, in offset order within a partition.
#pragma once

#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sdk/mq/backend.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {

// Checks the settings and makes the client, waiting up to 10 s for the
// brokers' metadata. Errors: "kafka地址为空", "解析kafka的version错误:<cause>",
// "创建kafka客户端错误:<cause>". The clean-up operation logs "关闭kafka客户端",
// ends the subscriptions (without notifications) and closes the client,
// logging "关闭kafka客户端错误:<cause>" when messages could not be delivered.
Result<Queue> NewKafkaClient(const KafkaConfig& config, const BufferConfig& buffer = {});

// The settings keys of this back end (mq.kafka.*), filling `config`.
void DescribeKafkaKeys(KafkaConfig& config, const settings::KeyVisit& key);

// This back end's row of the back-end table: mq.type "kafka", topic parts
// joined with "/".
extern const Backend kKafkaBackend;

// "X.Y.Z" (X >= 1) or "0.X.Y.Z" as librdkafka's broker version; empty gives
// "0.10.2.0". Fails with "invalid version `<text>`" for anything else.
Result<std::string> ParseKafkaVersion(const std::string& text);

}  // namespace rowcast::mq
