// The settings of the MQTT back end: the `mq.mqtt` section (keys.cpp).
//
// A plain record, filled once by the settings loader before anything runs
// and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace rowcast::mq
