// Helpers for the Kafka tests: a kafka-sim process of the test's own (a
// librdkafka mock cluster with real brokers on loopback ports), and plain
// librdkafka clients that read every partition of a topic and produce keyless
// messages, as another program would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sdk/mq/kafka/config.h"

struct rd_kafka_s;

namespace rowcast::mq::testing {

using namespace std::chrono_literals;

class KafkaSim {
 public:
  // Starts <build>/tools/kafka-sim with these brokers and topics (each with
  // `partitions` partitions) and reads its bootstrap address.
  KafkaSim(int brokers, int partitions, std::vector<std::string> topics);
  const std::string& bootstrap() const { return bootstrap_; }
  KafkaConfig Config(std::string group = "rowcast-test") const;
  // Each returns once kafka-sim has carried the change out.
  void BrokersDown();  // every broker closes and refuses connections
  void FirstBrokerDown();  // broker 1 alone
  void BrokersUp();

 private:
  void Send(int signal, const std::string& report);

  std::unique_ptr<rowcast::testing::ChildProcess> process_;
  std::string bootstrap_;
};

struct KafkaRecord {
  std::int32_t partition;
  bool has_key;
  std::string key;
  std::string value;
};

// Reads `topic` from the beginning of each of its `partitions` partitions
// (no consumer group).
class RawKafkaReader {
 public:
  RawKafkaReader(const std::string& bootstrap, const std::string& topic, int partitions);
  ~RawKafkaReader();
  RawKafkaReader(const RawKafkaReader&) = delete;
  RawKafkaReader& operator=(const RawKafkaReader&) = delete;

  // Reads until `count` records have arrived in all, or the time is up.
  std::vector<KafkaRecord> Read(std::size_t count, std::chrono::milliseconds timeout = 20s);

 private:
  rd_kafka_s* rk_ = nullptr;
  std::vector<KafkaRecord> records_;
};

// The offset that group `group` has committed for partition `partition` of
// `topic` (negative when none), and the partition's end offset.
std::int64_t CommittedOffset(const std::string& bootstrap, const std::string& group, const std::string& topic,
                             std::int32_t partition);
std::int64_t EndOffset(const std::string& bootstrap, const std::string& topic, std::int32_t partition);

// Produces one message without a key and waits for its delivery.
void ProduceWithoutKey(const std::string& bootstrap, const std::string& topic, const std::string& value);

}  // namespace rowcast::mq::testing
