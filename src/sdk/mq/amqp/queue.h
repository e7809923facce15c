// The AMQP 0-9-1 back end of MQ, on librabbitmq (see connection.h).
//
// Addressing: Publish sends to an exchange with the parts joined with "." as
// routing key; Consume declares the exchange (kind "topic"), declares a queue
// and binds it with the parts joined with "." as binding key, so the broker's
// topic rule ("*" one word, "#" any number of words) decides what a
// subscription receives. The handler gets the routing key, split at ".".
//
// Exchange and queue names: the request context's text under kExchangeKey /
// kQueueKey when it carries one, else RabbitMQConfig::Exchange / Queue. With
// neither, Publish and Consume fail with "context exchange not found" /
// "context queue not found" (the queue is looked at first).
//
// Messages: content type "text/plain", delivery mode 1 (transient),
// mandatory and immediate off, no other property; the body is the payload.
// An exchange name or routing key longer than 255 bytes (an AMQP short
// string) fails that publish with "AMQP 交换机名过长: ..." / "AMQP 路由键过长:
// ...".
//
// Publishing keeps one connection with one channel open for the life of the
// queue (reopened after the broker closes it). The first publish to an
// exchange checks that the exchange exists (a passive declare, once per
// exchange and channel), so a publish to an unknown exchange fails with the
// broker's reason and the next publish is not affected. With
// RabbitMQConfig::Confirm the channel is in confirm mode and a publish returns
// once the broker has taken the message (basic.ack), or fails on a nack.
//
// Connection loss: the back end reconnects by itself, at once and then after
// 1 s, 2 s, 4 s, ... up to 10 minutes; it logs "AMQP Lost错误: <cause>",
// runs the observers' Lost, and after each new connection logs "AMQP 已连接"
// and runs their Connect (on one notification thread, in order; an
// observer's error ends the process, see observers.h). Publishes made while
// it is away are kept in a bounded buffer (RabbitMQConfig::BufferSize, the
// oldest dropped first when full, with one warning) and sent in order once it
// is back, before newer ones, a chunk at a time so that publishers are let in
// between. A message whose confirmation was outstanding when the connection
// broke is sent again.
//
// A broker that stops answering is found out within two heartbeats (20 s):
// by the heartbeat, or, when a publish's write has waited that long on a
// full socket, by shutting that socket down. Either way the connection
// counts as lost (connected 0, "AMQP Lost错误: <cause>"), the publish that
// waited is kept, and later publishes go to the buffer while the back end
// reconnects. No publish waits longer than that on a silent broker.
//
// Counts (QueueCounters): published once the broker confirmed the message,
// or, without confirms, once it was written to the socket: a message written
// to a connection that then dies is counted published and lost with it;
// only confirms tell. With BufferSize 0 nothing is kept: such a publish
// fails with the cause of the loss.
//
// Subscriptions: each has a connection and a channel of its own and a thread
// that calls its handler for one delivery at a time, in delivery order
// (automatic acknowledgement, prefetch 1). A subscription is identified by
// its exchange, queue and parts (UnSubscription reads the names as Consume
// does); Consume for one that exists replaces it. UnSubscription cancels the
// consumer on the subscription's own channel and closes the channel and its
// connection. A subscription that ends unasked (its connection lost, say
// after missed heartbeats while a handler blocked, its channel closed or its
// consumer cancelled by the broker) logs "AMQP 订阅中断(...): <cause>" and is
// forgotten; while the queue's own connection lives the observers' Lost and
// then Connect run, from which they subscribe again (after a loss of the
// queue's connection, its own Lost and Connect serve).
//
// Thread-safety: every operation may be called from any number of threads.
// Publishes share the one channel and are serialised on it.
#pragma once

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sdk/mq/backend.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {

// Request-context values read by this back end; the values are std::string
// (a value of another type counts as absent).
inline constexpr ContextKey kExchangeKey{"exchange"};
inline constexpr ContextKey kQueueKey{"queue"};

// Connects (heartbeat 10 s, dial timeout 30 s, the broker's channel and
// frame-size limits) and returns the queue with its clean-up operation: close
// the connection, logging "rabbitmq close error: %s" if that fails, and end
// every subscription. When the first connection fails (unreachable, login or
// virtual host refused) it returns "创建AMQP客户端错误: <cause>" and nothing
// else; there is no retry. With a store on disk behind the queue (`buffer`)
// the queue starts unconnected instead and connects with its back-off.
Result<Queue> NewRabbitClient(const RabbitMQConfig& config, const BufferConfig& buffer = {});

// The settings keys of this back end (mq.rabbit.*), filling `config`.
void DescribeRabbitKeys(RabbitMQConfig& config, const settings::KeyVisit& key);

// This back end's row of the back-end table: mq.type "rabbit", topic parts
// joined with ".".
extern const Backend kAmqpBackend;

}  // namespace rowcast::mq
