// The MQTT back end of MQ, on libmosquitto (see client.h for how the
// connection is kept).
//
// Topics are the parts joined with "/"; Consume subscribes to the joined
// parts as a topic filter ("+" and "#" are the broker's wildcards). Publishes
// and subscriptions use the configured QoS (0 by default), retain off.
//
// Connection settings: no client id (the broker assigns one), clean session,
// automatic reconnection with back-off up to 10 minutes, connect timeout
// MQTTConfig::ConnectTimeout (20 s), keep-alive MQTTConfig::KeepAlive (60 s)
// with a ping answer awaited for 10 s, protocol MQTTConfig::ProtocolVersion
// (4, MQTT 3.1.1) with no fall-back, no will, no TLS.
//
// Notifications: after every successful connection (the first included)
// "MQTT 已连接" is logged and each observer's Connect runs; after a lost
// connection "MQTT Lost错误: <cause>" is logged and each observer's Lost runs.
// Both run on one notification thread, in order, under the observer lock
// taken for writing; an observer's error is logged at fatal level
// ("connect callback err, %s" / "lost callback err, %s") and ends the process.
// Message handlers run on a pool of worker threads, several at once.
#pragma once

#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sdk/mq/backend.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {

// Connects once to config's broker and returns the queue with its clean-up
// operation (disconnect, giving queued messages up to 250 ms to go out). When
// the first connection fails (unreachable, refused, login refused, timeout)
// it returns the client's error and nothing else, unless `buffer` puts a
// store on disk behind the queue: then the queue starts unconnected and
// connects when the broker comes.
Result<Queue> NewMQTTClient(const MQTTConfig& config, const BufferConfig& buffer = {});

// The settings keys of this back end (mq.mqtt.*), filling `config`.
void DescribeMQTTKeys(MQTTConfig& config, const settings::KeyVisit& key);

// This back end's row of the back-end table: mq.type "mqtt", topic parts
// joined with "/".
extern const Backend kMqttBackend;

}  // namespace rowcast::mq
