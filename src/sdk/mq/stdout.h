// The standard-output back end of MQ, for dry runs: every publish becomes
// one line "<topic> <payload>" on a file descriptor, instead of a message on
// a broker.
//
// The topic is the text the configured back end (Config::Type) would address
// the broker with: the parts joined with "/" for MQTT and Kafka, with "." for
// AMQP (see mq.h). The payload is written unchanged, so a line holds exactly
// the bytes a broker would receive; payloads are JSON texts, which never
// contain a line break.
//
// Nothing is ever received: Consume and UnSubscription fail, and observers
// are kept but never called (the queue neither connects nor loses a
// connection).
//
// Thread-safety: Publish may be called from any number of threads; a line is
// written whole before the next begins, so lines of concurrent publishes
// never mix.
#pragma once

#include "sdk/base/error.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {

// A queue writing to `fd`, which the caller keeps open for the queue's life.
// Fails with "未知mq类型" when config.Type names no back end. The clean-up
// does nothing.
Result<Queue> NewStdoutMQ(const Config& config, int fd);

}  // namespace rowcast::mq
