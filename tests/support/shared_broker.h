// The shared MQTT broker of scripts/services.sh (ROWCAST_TEST_MQTT,
// ROWCAST_TEST_MQTT_PASSWORD) as a queue configuration. Throws when they are
// not set: a test that needs the broker then fails.
//
// Header-only: the support library does not link the queue library, whose
// configuration type this builds.
#pragma once

#include "sdk/mq/mqtt/config.h"
#include "test_servers.h"

namespace rowcast::testing {

inline mq::MQTTConfig SharedBroker() {
  const BrokerAddress broker = TestServers::FromEnvironment().mqtt();
  mq::MQTTConfig c;
  c.Host = broker.host;
  c.Port = broker.port;
  c.Username = broker.user;
  c.Password = broker.password;
  return c;
}

}  // namespace rowcast::testing
