// Queue settings: the `mq` section of the host settings.
//
// Plain records, filled once by the settings loader before anything runs and
// read-only afterwards. The back end is chosen by `Type`; only the matching
// sub-record is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/base/duration.h"

namespace rowcast::mq {

struct MQTTConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::uint64_t KeepAlive = 0;       // seconds
  std::uint64_t ConnectTimeout = 0;  // seconds
  std::uint64_t ProtocolVersion = 0;
};

struct RabbitMQConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  std::int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<std::int32_t> Partition;
  std::optional<bool> AutoCommit;
};

struct Config {
  std::string Type;
  Duration Timeout{0};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace rowcast::mq
