// The settings of the Kafka back end: the `mq.kafka` section (keys.cpp).
//
// A plain record, filled once by the settings loader before anything runs
// and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rowcast::mq {

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  std::int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<std::int32_t> Partition;
  std::optional<bool> AutoCommit;
  // Publishes kept in memory while every broker is down (key
  // mq.kafka.bufferSize); the oldest go first when it is full. 0 keeps none.
  std::uint64_t BufferSize = 100000;
};

}  // namespace rowcast::mq
