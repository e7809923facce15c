// mq: the message queue the host publishes its data on.
//
// MQ is the one interface the host sees, whatever the broker is. A topic is
// always a list of text parts, most general first ("data", project, table,
// device); each back end maps the list onto its own addressing:
//
//   back end   Publish sends to                  Consume subscribes to         separator
//   MQTT       parts joined with "/"             same, as a topic filter       "/"
//              (the broker applies "+" and "#")
//   AMQP       the context's exchange, routing   a queue bound with the        "."
//              key = parts joined with "."       parts joined with "."
//   Kafka      topic = first part, key = the     first part, filtered by the   "/"
//              rest joined with "/"              parts with MQTT wildcards
//
// NewMQ picks the back end from Config::Type and returns the queue together
// with its clean-up operation. The host creates one queue at start-up, keeps
// it for the life of the process and runs the clean-up once at shutdown; the
// clean-up disconnects for good, later publishes fail.
//
// Every back end counts what it publishes in the queue's QueueCounters
// (relaxed atomics, read by metrics scrapes at any time), by the one
// definition given there.
//
// Thread-safety: every MQ operation may be called from any number of threads
// at once. Observers and handlers run on threads of the back end, never on
// the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/duration.h"
#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sdk/metrics/metrics.h"
#include "sdk/mq/amqp/config.h"
#include "sdk/mq/kafka/config.h"
#include "sdk/mq/mqtt/config.h"

namespace rowcast::mq {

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

// The `mq` section of the host settings: a plain record, filled once by the
// settings loader before anything runs and read-only afterwards. The back end
// is chosen by `Type`; only its own record is read. Each back end's record
// is declared in its folder (<folder>/config.h) with its keys.
struct Config {
  std::string Type;
  Duration Timeout{0};
  BufferConfig Buffer;
  // One member per back end: where its row in kBackends (mq.cpp) finds its
  // record.
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

class MQ;

// Observer of connection events, implemented by whoever consumes. An error
// returned by either operation ends the process (after an error record).
class Callback {
 public:
  virtual ~Callback() = default;
  // After the back end has (re)connected. Subscriptions do not survive a
  // reconnect: a consumer subscribes again from here.
  virtual Status Connect(MQ& mq) = 0;
  // After the back end has lost its connection.
  virtual Status Lost(MQ& mq) = 0;
};

// Called once per received message with its topic text, that text split at
// the back end's separator into at most the split count given to Consume (the
// last piece holding the rest unsplit; 0 gives no pieces, a negative count
// splits at every separator), and the payload bytes. Handlers of different
// messages may run at the same time and finish in any order.
using Handler =
    std::function<void(std::string_view topic, const std::vector<std::string>& parts, std::string_view payload)>;

// What a queue counts. Every message a caller hands to Publish ends in
// exactly one of `published`, `failed` or `dropped`; until then it is
// `buffered` or `in_flight`.
struct QueueCounters {
  // Taken by the broker: acknowledged (MQTT QoS 1 PUBACK, AMQP confirm,
  // Kafka delivery report), or, where the broker acknowledges nothing (MQTT
  // QoS 0, AMQP without confirms), handed to the connection's socket.
  metrics::Counter published;
  metrics::Counter failed;      // publishes that returned an error, or whose delivery the broker refused
  metrics::Counter dropped;     // taken by the queue, then given up: the buffer was full, or the queue closed
  metrics::Counter reconnects;  // connections made after the first
  metrics::Gauge buffered;      // taken by the queue and waiting to be handed to the broker
  metrics::Gauge in_flight;     // handed to the broker, its acknowledgement awaited
  metrics::Gauge connected;     // 1 while the broker answers, else 0
  metrics::Counter replayed;    // handed to the broker from the buffer, after waiting there
  // The store on disk (mq.buffer.dir), when there is one: messages and
  // bytes of its files, and the write time (Unix ms) of its oldest message
  // (0: none).
  metrics::Gauge stored;
  metrics::Gauge stored_bytes;
  metrics::Gauge stored_oldest_ms;
};

class MQ {
 public:
  virtual ~MQ() = default;

  // The queue's counts, live.
  const QueueCounters& counters() const { return counters_; }

  // Registers an observer of connection events. Observers are called in
  // registration order and never removed. REQUIRES: not called from inside an
  // observer of the same queue (notifications hold the registration lock).
  virtual void Callback(std::shared_ptr<mq::Callback> observer) = 0;

  // Subscribes to `parts`; from then on `handler` is called once for each
  // message received. Waits until the broker has acknowledged. `ctx` is not
  // consulted. Subscribing again with the same parts replaces the handler.
  virtual Status Consume(const Context& ctx, const std::vector<std::string>& parts, int split, Handler handler) = 0;

  // Sends one message carrying `payload` unchanged on `parts`. Returns once the
  // client has taken the message: written to the connection, queued behind
  // packets still being written, or kept for sending once the broker answers
  // again. `ctx` is not consulted. A broker that stops answering holds a
  // publish for a bounded time only (each back end says how long).
  virtual Status Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) = 0;

  // Returns once every message this process handed to Publish before the
  // call has been taken by the broker (or written to the store), or with an
  // error when `ctx` ends first. A back end that learns nothing of the
  // broker's taking keeps this default, which returns at once: what it
  // promises is at most once across an outage. The MQTT, AMQP and Kafka
  // back ends wait with WaitSettled.
  virtual Status WaitTaken(const Context& ctx) {
    (void)ctx;
    return {};
  }

  // Ends the subscription made with the same parts; waits for the broker's
  // acknowledgement.
  virtual Status UnSubscription(const Context& ctx, const std::vector<std::string>& parts) = 0;

 protected:
  // Waits until nothing is `buffered` or `in_flight` any more: every message
  // handed to Publish before the call (and any since) has then ended in
  // `published`, `failed` or `dropped`. Publish itself returns only once a
  // message is counted in one of these (or handed to the socket where that
  // is all the broker tells), so the two gauges cover every message that a
  // returned Publish left unsettled. Fails when `ctx` ends first, and when
  // messages were dropped since the last wait of this queue returned: some
  // of them may be the caller's. The gauges are polled, at most 20 ms
  // apart; a queue that publishes without pause returns at its first lull.
  Status WaitSettled(const Context& ctx);

  QueueCounters counters_;  // kept by the back end

 private:
  std::atomic<std::uint64_t> dropped_seen_{0};  // `dropped` when a wait last returned
};

// A queue as it is made, with the operation that ends it.
struct Queue {
  std::shared_ptr<MQ> mq;       // the queue, shared by whoever publishes or consumes
  std::function<void()> close;  // disconnects for good; call it once (later calls do nothing)
};

// Picks the back end by config.Type, compared without regard to case, from
// the rows of the back ends (backend.h): "mqtt" (NewMQTTClient, mqtt/queue.h),
// "rabbit" (NewRabbitClient, amqp/queue.h), "kafka" (NewKafkaClient,
// kafka/queue.h). Fails with "未知mq类型" for any other type, with CheckBuffer's
// error for a bad buffer, and with the back end's error when it cannot connect.
Result<Queue> NewMQ(const Config& config);

// Whether `buffer` names a known policy and, with a store on disk, a bound
// above 0: fails with `mq.buffer.whenFull 无效: "<value>" (应为 dropOldest 或
// block)` or `mq.buffer.maxBytes 无效: 0 (应大于 0)`.
Status CheckBuffer(const BufferConfig& buffer);

// The settings keys of the `mq` section, filling `config`: the type, the
// publish deadline and the buffer, then each back end's keys, in the order of the table above.
void DescribeKeys(Config& config, const settings::KeyVisit& key);

// The separator the back end of `type` joins topic parts with (the table
// above), chosen as NewMQ chooses the back end; "未知mq类型" for any other type.
Result<char> TopicSeparator(std::string_view type);

// Whether `type` names a back end, without connecting anywhere: fails with
// "未知mq类型", the type as given and the types there are, as in
// `未知mq类型: "rabbitmq"; mq.type is mqtt, rabbit or kafka`.
Status CheckType(std::string_view type);

}  // namespace rowcast::mq
