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
  // For the three below, 0 stands for the defaults the settings loader
  // also uses: 60 s keep-alive, 20 s connect timeout, MQTT 3.1.1 (4).
  std::uint64_t KeepAlive = 0;        // seconds
  std::uint64_t ConnectTimeout = 0;   // seconds; TCP dial plus CONNACK
  std::uint64_t ProtocolVersion = 0;  // 3 (MQTT 3.1), 4 (3.1.1) or 5
  // Publishes kept in memory while the connection is re-established (key
  // mq.mqtt.bufferSize); the oldest go first when it is full. 0 keeps none.
  std::uint64_t BufferSize = 100000;
  // Quality of service of every publish (key mq.mqtt.qos): 0, or 1 for
  // broker-acknowledged delivery that survives a broker restart.
  std::uint64_t QoS = 0;

  // The broker address, "tcp://<Host>:<Port>" (plain TCP, never TLS).
  std::string Url() const { return "tcp://" + Host + ":" + std::to_string(Port); }
};

struct RabbitMQConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;  // empty: the broker's default virtual host "/"
  // Used when a request context names no exchange / queue.
  std::string Exchange;
  std::string Queue;
  // Publishes kept in memory while the connection is re-established (key
  // mq.rabbit.bufferSize); the oldest go first when it is full. 0 keeps none.
  std::uint64_t BufferSize = 100000;
  // Publisher confirms (key mq.rabbit.confirm): a publish returns once the
  // broker has taken the message.
  bool Confirm = false;

  // The broker address, "amqp://<Username>:******@<Host>:<Port>/<VHost>", for
  // display: the password is always masked, and the connection itself never
  // goes through this text (user name and password go to the login as they
  // are).
  std::string Url() const {
    return "amqp://" + Username + ":******@" + Host + ":" + std::to_string(Port) + "/" + VHost;
  }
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
  // Publishes kept in memory while every broker is down (key
  // mq.kafka.bufferSize); the oldest go first when it is full. 0 keeps none.
  std::uint64_t BufferSize = 100000;
};

// Where publishes wait while the broker cannot take them (keys mq.buffer.*),
// for every back end alike.
struct BufferConfig {
  // Directory of the store on disk; empty keeps them in memory, bounded by
  // the back end's own bufferSize.
  std::string Dir;
  std::uint64_t MaxBytes = std::uint64_t{1} << 30;  // bound of the store's files
  // "dropOldest": a full store gives up its oldest messages; "block":
  // publishing waits for room, nothing is given up.
  std::string WhenFull = "dropOldest";

  bool OnDisk() const { return !Dir.empty(); }
  bool Blocks() const { return WhenFull == "block"; }
};

struct Config {
  std::string Type;
  Duration Timeout{0};
  BufferConfig Buffer;
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace rowcast::mq
