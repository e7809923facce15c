// The shared MQTT broker of scripts/services.sh (ROWCAST_TEST_MQTT,
// ROWCAST_TEST_MQTT_PASSWORD), or any broker of a test's own, as a queue
// configuration. SharedBroker throws when they are not set: a test that
// needs the broker then fails.
//
// Header-only: the support library does not link the queue library, whose
// configuration type this builds.
#pragma once

#include "sdk/mq/mqtt/config.h"
#include "test_servers.h"

namespace rowcast::testing {

// The queue configuration for `broker`: its address, user and password.
inline mq::MQTTConfig BrokerSettings(const BrokerAddress& broker) {
  mq::MQTTConfig c;
  c.Host = broker.host;
  c.Port = broker.port;
  c.Username = broker.user;
  c.Password = broker.password;
  return c;
}

inline mq::MQTTConfig SharedBroker() { return BrokerSettings(TestServers::FromEnvironment().mqtt()); }

}  // namespace rowcast::testing
