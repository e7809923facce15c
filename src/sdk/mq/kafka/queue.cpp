#include "sdk/mq/kafka/queue.h"

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sdk/base/mutex.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/kafka/balancer.h"
#include "sdk/mq/observers.h"
#include "sdk/mq/outbox.h"
#include "sdk/mq/topic.h"
#include "sdk/mq/topic_match.h"

namespace rowcast::mq {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kMetadataTimeout{10000};
constexpr milliseconds kPollPeriod{100};
constexpr milliseconds kResubscribePause{1000};
constexpr milliseconds kCloseFlush{5000};
// How long a publish may wait for the brokers (an outage) before it fails.
constexpr milliseconds kDeliveryTimeout{30000};
// While every broker is down, how often one is asked whether it answers again.
constexpr milliseconds kProbePeriod{1000};

struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
using KafkaHandle = std::unique_ptr<rd_kafka_t, KafkaDeleter>;
using ConfHandle = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

// Topic parts as "[a b c]".
std::string PartsText(const std::vector<std::string>& parts) { return fmt::format("[{}]", fmt::join(parts, " ")); }

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Status Set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char error[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK) return Fail(error);
  return {};
}

void LogFromLibrary(const rd_kafka_t*, int, const char* facility, const char* text) {
  logger::Debugf("librdkafka {}: {}", facility, text);
}

// A publish kept while every broker was down.
struct KeptMessage {
  std::string topic;
  std::string key;
  std::string payload;

  std::array<std::string_view, 2> StoreParts() const { return {topic, key}; }
  static std::optional<KeptMessage> FromStore(StoredMessage&& stored) {
    if (stored.parts.size() != 2 || stored.parts[0].empty()) return std::nullopt;
    return KeptMessage{std::move(stored.parts[0]), std::move(stored.parts[1]), std::move(stored.payload)};
  }
};

// The delivery report of one message, set by OnDelivery.
struct DeliveryWait {
  std::atomic<bool> done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;  // written before done
};

class KafkaQueue;

// One subscription (one consumer-group session); formerly kafkaHandler.
struct KafkaSubscription {
  KafkaSubscription(std::vector<std::string> parts, int split, Handler h, KafkaQueue* owner, Context context,
                    Context::CancelFunc cancel_func)
      : splitN(split),
        handler(std::move(h)),
        k(owner),
        topicParams(std::move(parts)),
        topicString(JoinTopic(topicParams, '/')),
        pattern(topicString),
        ctx(std::move(context)),
        cancel(std::move(cancel_func)) {}

  const int splitN;
  const Handler handler;
  KafkaQueue* const k;
  const std::vector<std::string> topicParams;
  const std::string topicString;
  const TopicPattern pattern;
  const Context ctx;  // the subscription's own
  const Context::CancelFunc cancel;

  // Hands one error (or an empty one) to the monitor; never waits. Later
  // ones are dropped.
  void Hand(std::optional<Error> error) {
    MutexLock lock(mu);
    if (handed) return;
    handed = std::move(error);
    changed.NotifyAll();
  }
  // Ends the subscription without notifying the observers.
  void Quiet() {
    {
      MutexLock lock(mu);
      quiet = true;
      changed.NotifyAll();
    }
    cancel();
  }
  bool IsQuiet() {
    MutexLock lock(mu);
    return quiet;
  }

  Mutex mu;
  CondVar changed;
  std::optional<std::optional<Error>> handed GUARDED_BY(mu);
  bool quiet GUARDED_BY(mu) = false;

  bool in_session = false;  // consumer thread only
  KafkaHandle consumer;     // consumer thread only, once started
  std::thread consumer_thread;
  std::thread monitor_thread;
  std::atomic<bool> consumer_done = false;
  std::atomic<bool> monitor_done = false;
};

// The Kafka back end.
class KafkaQueue final : public MQ {
 public:
  KafkaQueue(KafkaConfig config, const BufferConfig& buffer)
      : config_(std::move(config)),
        outbox_("Kafka", static_cast<std::size_t>(config_.BufferSize), counters_, buffer) {}
  ~KafkaQueue() override { CleanUp(); }

  // Builds the settings and makes the client (the producer).
  Status Open(const std::string& version) {
    WriterLock lock(lock_);
    auto conf = CommonConf(version);
    if (!conf) return Fail(conf.error());
    rd_kafka_conf_t* c = conf->get();
    if (Status s = Set(c, "linger.ms", "0"); !s) return s;
    rd_kafka_conf_set_dr_msg_cb(c, &KafkaQueue::OnDelivery);
    rd_kafka_conf_set_error_cb(c, &KafkaQueue::OnProducerError);
    rd_kafka_conf_set_opaque(c, this);
    // Topic settings go on the default topic configuration itself: setting
    // it replaces topic settings made on the global one.
    rd_kafka_topic_conf_t* topic_conf = rd_kafka_topic_conf_new();
    char error[512];
    for (auto [name, value] : {std::pair<const char*, std::string>{"request.required.acks", "1"},
                               {"message.timeout.ms", std::to_string(kDeliveryTimeout.count())}}) {
      if (rd_kafka_topic_conf_set(topic_conf, name, value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK) {
        rd_kafka_topic_conf_destroy(topic_conf);
        return Fail(error);
      }
    }
    rd_kafka_topic_conf_set_opaque(topic_conf, this);
    rd_kafka_topic_conf_set_partitioner_cb(topic_conf, &KafkaQueue::Partition);
    rd_kafka_conf_set_default_topic_conf(c, topic_conf);
    KafkaHandle producer(rd_kafka_new(RD_KAFKA_PRODUCER, conf->release(), error, sizeof error));
    if (!producer) return Fail(error);
    const struct rd_kafka_metadata* metadata = nullptr;
    rd_kafka_resp_err_t err =
        rd_kafka_metadata(producer.get(), 0, nullptr, &metadata, static_cast<int>(kMetadataTimeout.count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Fail(rd_kafka_err2str(err));
    rd_kafka_metadata_destroy(metadata);
    client_ = std::move(producer);
    version_ = version;
    // librdkafka keeps the broker connections by itself: the queue counts as
    // connected from the first metadata answer until every broker is down.
    counters_.connected.Set(1);
    maintainer_ = std::thread([this] { Maintain(); });
    return {};
  }

  void CleanUp() {
    if (closed_.exchange(true)) return;
    maintainer_wake_.NotifyAll();
    if (maintainer_.joinable()) maintainer_.join();
    counters_.connected.Set(0);
    {
      ReaderLock lock(lock_);
      if (!client_) return;
    }
    logger::Infof("关闭kafka客户端");
    std::list<std::shared_ptr<KafkaSubscription>> subscriptions;
    {
      MutexLock lock(subs_mu_);
      subscriptions.swap(subscriptions_);
      closing_ = true;
    }
    for (auto& h : subscriptions) h->Quiet();
    for (auto& h : subscriptions) Join(*h);
    {
      ReaderLock lock(lock_);
      rd_kafka_resp_err_t err = rd_kafka_flush(client_.get(), static_cast<int>(kCloseFlush.count()));
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        logger::Errorf("关闭kafka客户端错误:{}", rd_kafka_err2str(err));
        // Publishers still waiting get their reports (purged) and return.
        rd_kafka_purge(client_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      }
    }
    KafkaHandle client;
    {
      WriterLock lock(lock_);  // once every publisher has returned
      client = std::move(client_);
    }
    outbox_.DropAll();  // publishes fail from closed_ on: nothing joins it now
  }

  void Callback(std::shared_ptr<mq::Callback> observer) override { observers_.Add(std::move(observer)); }

  Status Publish(const Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    Status sent = Send(parts, payload);
    if (!sent) counters_.failed.Add();  // what the brokers take is counted by its delivery report
    return sent;
  }

  // Publish, uncounted: produces the message and waits for its delivery
  // report, or, while every broker is down, keeps it.
  Status Send(const std::vector<std::string>& parts, std::string_view payload) {
    if (parts.empty()) return Fail("topic为空");
    const std::string& topic = parts[0];
    std::string key = parts.size() == 1 ? parts[0] : JoinTopic(std::span(parts).subspan(1), '/');
    DeliveryWait wait;
    ReaderLock lock(lock_);  // keeps the client until the report is in
    if (!client_ || closed_) return Fail("客户端为空");
    if (std::optional<Status> kept = KeepWhileDown(topic, key, payload)) return *kept;
#if defined(__clang__)
// librdkafka's RD_KAFKA_V_* macros check their argument types with GNU
// statement expressions, which clang's -Wpedantic reports.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif
    rd_kafka_resp_err_t err = rd_kafka_producev(
        client_.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_OPAQUE(&wait), RD_KAFKA_V_END);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Fail(fmt::format("发送消息错误:{}", rd_kafka_err2str(err)));
    counters_.in_flight.Add(1);
    AwaitDelivery(wait);
    if (wait.err != RD_KAFKA_RESP_ERR_NO_ERROR) return Fail(fmt::format("发送消息错误:{}", rd_kafka_err2str(wait.err)));
    return {};
  }

  Status Consume(const Context& ctx, const std::vector<std::string>& parts, int split, Handler handler) override {
    if (parts.empty()) return Fail("topic为空");
    auto [sub_ctx, cancel] = ctx.WithCancel();
    auto h = std::make_shared<KafkaSubscription>(parts, split, std::move(handler), this, sub_ctx, cancel);
    h->monitor_thread = std::thread([this, h] {
      Monitor(*h);
      h->monitor_done = true;
    });
    Result<KafkaHandle> consumer = NewConsumer(*h);
    if (consumer) {
      h->consumer = std::move(*consumer);
      h->consumer_thread = std::thread([h] {
        RunSession(*h);
        h->consumer_done = true;
      });
    }
    bool closing;
    {
      MutexLock lock(subs_mu_);
      closing = closing_;
      if (!closing) {
        ReapLocked();
        subscriptions_.push_back(h);  // without a consumer, the monitor waits for the request context
      }
    }
    if (closing) {
      h->Quiet();
      Join(*h);
      return Fail("客户端为空");
    }
    if (!consumer) return Fail(Error::Wrap(fmt::format("创建消费者错误:{}", consumer.error().text()), consumer.error()));
    return {};
  }

  // Messages leave `buffered` and `in_flight` once the broker took them.
  Status WaitTaken(const Context& ctx) override { return WaitSettled(ctx); }

  Status UnSubscription(const Context&, const std::vector<std::string>& parts) override {
    if (parts.empty()) return Fail("topic为空");
    std::list<std::shared_ptr<KafkaSubscription>> ended;
    {
      MutexLock lock(subs_mu_);
      for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if ((*it)->topicParams == parts) {
          ended.push_back(std::move(*it));
          it = subscriptions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& h : ended) h->Quiet();
    for (auto& h : ended) Join(*h);
    return {};
  }

 private:
  // While every broker is down, or older kept messages still wait, keeps the
  // message (in order) and returns the outcome; nothing otherwise.
  std::optional<Status> KeepWhileDown(const std::string& topic, const std::string& key, std::string_view payload) {
    bool began_dropping = false;
    outbox_.WaitForRoom();
    {
      MutexLock lock(kept_mu_);
      if (!brokers_down_ && outbox_.Empty()) return std::nullopt;
      if (outbox_.capacity() == 0 && !outbox_.on_disk()) {
        return Fail(fmt::format("发送消息错误:{}", rd_kafka_err2str(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN)));
      }
      began_dropping = outbox_.Push(KeptMessage{topic, key, std::string(payload)});
    }
    if (began_dropping) outbox_.WarnDropping();
    maintainer_wake_.NotifyAll();
    return Status{};
  }

  // The maintainer thread: serves the producer's events while no publisher
  // does (so that an outage is noticed even when nobody publishes), asks a
  // broker every kProbePeriod whether it answers again while all are down,
  // and then sends what was kept meanwhile.
  void Maintain() {
    auto next_probe = std::chrono::steady_clock::now();
    while (!closed_) {
      ServeEvents();
      bool down;
      {
        MutexLock lock(kept_mu_);
        down = brokers_down_;
      }
      if (down && std::chrono::steady_clock::now() >= next_probe) {
        next_probe = std::chrono::steady_clock::now() + kProbePeriod;
        if (BrokerAnswers()) {
          MutexLock lock(kept_mu_);
          brokers_down_ = false;
          counters_.connected.Set(1);
          counters_.reconnects.Add();
        }
      }
      if (!down) FlushKept();
    }
  }

  // Polls the producer for a while, unless a waiting publisher does already.
  void ServeEvents() {
    ReaderLock lock(lock_);
    if (!client_) return;
    if (poll_token_.TryLock()) {
      rd_kafka_poll(client_.get(), static_cast<int>(kPollPeriod.count()));
      poll_token_.Unlock();
      MutexLock waiting(waiters_mu_);
      waiters_cv_.NotifyAll();  // a waiting publisher takes the token over
      return;
    }
    MutexLock waiting(waiters_mu_);
    maintainer_wake_.WaitFor(waiters_mu_, kPollPeriod);
  }

  bool BrokerAnswers() {
    ReaderLock lock(lock_);
    if (!client_) return false;
    const struct rd_kafka_metadata* metadata = nullptr;
    rd_kafka_resp_err_t err =
        rd_kafka_metadata(client_.get(), 0, nullptr, &metadata, static_cast<int>(kProbePeriod.count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return false;
    rd_kafka_metadata_destroy(metadata);
    return true;
  }

  // Hands the next chunk of kept messages to the producer, in order; their
  // delivery reports count them. Publishers wait meanwhile, so that none
  // overtakes a kept message.
  void FlushKept() {
    std::optional<Flushed> flushed;
    {
      ReaderLock lock(lock_);
      if (!client_) return;
      MutexLock kept(kept_mu_);
      if (outbox_.Empty()) return;
      flushed = outbox_.Flush([this](const KeptMessage& m) {
        lock_.AssertReaderHeld();
        return ProduceKeptLocked(m);
      });
    }
    if (flushed) outbox_.ReportFlushed(*flushed);
  }

  Sent ProduceKeptLocked(const KeptMessage& m) REQUIRES_SHARED(lock_) {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif
    rd_kafka_resp_err_t err = rd_kafka_producev(
        client_.get(), RD_KAFKA_V_TOPIC(m.topic.c_str()), RD_KAFKA_V_KEY(m.key.data(), m.key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(m.payload.data()), m.payload.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(&kept_report_), RD_KAFKA_V_END);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) return Sent::kKept;  // the producer's own queue: later
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      logger::Warnf("Kafka 补发消息被拒绝: {}", rd_kafka_err2str(err));
      return Sent::kRefused;
    }
    counters_.in_flight.Add(1);
    return Sent::kTaken;
  }

  // Every broker down is what the queue shows as not connected: publishes
  // are kept from then on instead of each waiting for its own time-out.
  static void OnProducerError(rd_kafka_t*, int code, const char* reason, void* self) {
    auto* k = static_cast<KafkaQueue*>(self);
    const auto err = static_cast<rd_kafka_resp_err_t>(code);
    logger::Debugf("librdkafka error: {}: {}", rd_kafka_err2str(err), reason);
    if (err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) return;
    MutexLock lock(k->kept_mu_);
    if (!k->brokers_down_) logger::Errorf("Kafka Lost错误: {}", reason);
    k->brokers_down_ = true;
    k->counters_.connected.Set(0);
  }

  // Settings shared by the producer and the consumers.
  Result<ConfHandle> CommonConf(const std::string& version) {
    ConfHandle conf(rd_kafka_conf_new());
    rd_kafka_conf_t* c = conf.get();
    std::string brokers = fmt::format("{}", fmt::join(config_.Brokers, ","));
    if (Status s = Set(c, "bootstrap.servers", brokers); !s) return Fail(s.error());
    // Brokers older than 0.10 do not answer the API-version request.
    const bool modern = !version.starts_with("0.") || !(version.starts_with("0.8") || version.starts_with("0.9"));
    if (Status s = Set(c, "api.version.request", modern ? "true" : "false"); !s) return Fail(s.error());
    if (Status s = Set(c, "broker.version.fallback", version); !s) return Fail(s.error());
    if (!config_.ClientID.empty()) {
      if (Status s = Set(c, "client.id", config_.ClientID); !s) return Fail(s.error());
    }
    const std::int64_t in_flight = config_.MaxOpenRequests != 0 ? config_.MaxOpenRequests : 5;
    if (Status s = Set(c, "max.in.flight.requests.per.connection", std::to_string(in_flight)); !s) {
      return Fail(s.error());
    }
    rd_kafka_conf_set_log_cb(c, &LogFromLibrary);
    return conf;
  }

  Result<KafkaHandle> NewConsumer(KafkaSubscription& h) {
    auto conf = CommonConf(version_);
    if (!conf) return Fail(conf.error());
    rd_kafka_conf_t* c = conf->get();
    if (config_.GroupID.empty()) return Fail("group id is empty");
    for (auto [name, value] : {std::pair<const char*, std::string>{"group.id", config_.GroupID},
                               {"auto.offset.reset", "latest"},
                               {"partition.assignment.strategy", "range"},
                               {"enable.auto.commit", config_.AutoCommit.value_or(true) ? "true" : "false"},
                               {"enable.auto.offset.store", "false"},  // stored by Handle
                               {"auto.commit.interval.ms", "1000"},
                               {"enable.partition.eof", "false"}}) {
      if (Status s = Set(c, name, value); !s) return Fail(s.error());
    }
    rd_kafka_conf_set_opaque(c, &h);
    rd_kafka_conf_set_rebalance_cb(c, &KafkaQueue::Rebalance);
    rd_kafka_conf_set_error_cb(c, &KafkaQueue::OnConsumerError);
    char error[512];
    KafkaHandle consumer(rd_kafka_new(RD_KAFKA_CONSUMER, conf->release(), error, sizeof error));
    if (!consumer) return Fail(error);
    rd_kafka_poll_set_consumer(consumer.get());
    return consumer;
  }

  // The consumer thread: one group session on the Kafka topic. Uses nothing
  // of the queue, which may be gone once a handler has ended it.
  static void RunSession(KafkaSubscription& h) {
    const std::string& topic = h.topicParams[0];
    rd_kafka_t* rk = h.consumer.get();
    logger::Infof("订阅数据,topic:{}", topic);
    std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter> topics(
        rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
    if (rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, topics.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic, rd_kafka_err2str(err));
      h.Hand(Error(rd_kafka_err2str(err)));
    } else {
      while (!h.ctx.Done()) {
        std::unique_ptr<rd_kafka_message_t, MessageDeleter> m(
            rd_kafka_consumer_poll(rk, static_cast<int>(kPollPeriod.count())));
        if (m) Handle(h, *m);
      }
      logger::Infof("订阅数据,上下文消费错误停止,topic:{}", topic);
    }
    EndSession(h);
    rd_kafka_consumer_close(rk);
    h.consumer.reset();
  }

  // Offsets are stored only once the handler has returned, so that a
  // message whose handler never finished (the process died) is read again.
  static void Handle(KafkaSubscription& h, const rd_kafka_message_t& m) {
    if (m.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      ReportError(h, m.err, rd_kafka_message_errstr(&m));
      return;
    }
    std::string text = h.topicParams[0];
    text += '/';
    if (m.key != nullptr) text.append(static_cast<const char*>(m.key), m.key_len);
    if (h.pattern.Matches(text)) {
      std::string_view value(static_cast<const char*>(m.payload), m.payload == nullptr ? 0 : m.len);
      h.handler(text, SplitTopic(text, '/', h.splitN), value);
    }
    rd_kafka_offset_store(m.rkt, m.partition, m.offset);  // consumed, matched or not
  }

  // Only a fatal error, or the loss of every broker, ends the subscription:
  // librdkafka recovers from the others by itself.
  static void ReportError(KafkaSubscription& h, rd_kafka_resp_err_t err, const std::string& error) {
    logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", h.topicParams[0], error);
    if (err != RD_KAFKA_RESP_ERR__FATAL && err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) return;
    h.cancel();
    h.Hand(Error(error));
  }

  static void OnConsumerError(rd_kafka_t*, int code, const char* reason, void* opaque) {
    auto* h = static_cast<KafkaSubscription*>(opaque);
    const auto err = static_cast<rd_kafka_resp_err_t>(code);
    ReportError(*h, err, fmt::format("{}: {}", rd_kafka_err2str(err), reason));
  }

  static std::string MemberId(rd_kafka_t* rk) {
    char* id = rd_kafka_memberid(rk);
    std::string out = id ? id : "";
    if (id) rd_kafka_mem_free(rk, id);
    return out;
  }

  static void Rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions,
                        void* opaque) {
    auto* h = static_cast<KafkaSubscription*>(opaque);
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      rd_kafka_assign(rk, partitions);
      if (!h->in_session) {
        h->in_session = true;
        logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", PartsText(h->topicParams),
                      MemberId(rk), -1);
      }
      return;
    }
    // A revocation (or a failed rebalance) ends the session.
    EndSession(*h);
    rd_kafka_assign(rk, nullptr);
  }

  static void EndSession(KafkaSubscription& h) {
    if (h.in_session) {
      h.in_session = false;
      logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", PartsText(h.topicParams),
                    h.consumer ? MemberId(h.consumer.get()) : "", -1);
    }
    h.cancel();
  }

  // The monitor: waits for the end of the subscription, then tells the
  // observers as if the connection had been lost and regained.
  void Monitor(KafkaSubscription& h) {
    std::optional<std::optional<Error>> handed;
    for (;;) {
      {
        MutexLock lock(h.mu);
        const auto until = std::chrono::steady_clock::now() + kPollPeriod;
        while (!h.handed && h.changed.WaitUntil(h.mu, until)) {
        }
        if (h.handed) {
          handed = h.handed;
          break;
        }
      }
      if (h.ctx.Done()) break;
    }
    if (!handed) {
      logger::Infof("订阅数据,发起停止,topic:{}", PartsText(h.topicParams));
    } else if (*handed) {
      logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", PartsText(h.topicParams), (*handed)->text());
    }
    {
      MutexLock lock(h.mu);
      const auto until = std::chrono::steady_clock::now() + kResubscribePause;
      while (!h.quiet && h.changed.WaitUntil(h.mu, until)) {
      }
      if (h.quiet) return;
    }
    logger::Infof("lost callback");
    observers_.NotifyLost(*this);
    logger::Infof("connect callback");
    observers_.NotifyConnect(*this);
  }

  // Waits for the subscription's threads. One of them calling (a handler or
  // an observer that ends its own subscription) is let go instead: it ends by
  // itself once its handler or observer returns, and holds the KafkaSubscription.
  static void Join(KafkaSubscription& h) {
    for (std::thread* t : {&h.consumer_thread, &h.monitor_thread}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
  }

  // Joins the subscriptions that have ended.
  void ReapLocked() REQUIRES(subs_mu_) {
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      KafkaSubscription& h = **it;
      const bool consumer_ended = h.consumer_done || !h.consumer_thread.joinable();
      if (consumer_ended && h.monitor_done) {
        Join(h);
        it = subscriptions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Waits for `wait`'s delivery report. Reports are served by whichever
  // waiting publisher holds the poll token; the others sleep until their
  // report is in or the token is free. A lone publisher thus polls for its
  // own report, with no other thread in between.
  // REQUIRES: client_ set.
  void AwaitDelivery(DeliveryWait& wait) REQUIRES_SHARED(lock_) EXCLUDES(waiters_mu_) {
    MutexLock waiting(waiters_mu_);
    while (!wait.done) {
      if (!poll_token_.TryLock()) {
        waiters_cv_.Wait(waiters_mu_);
        continue;
      }
      waiting.Unlock();
      while (!wait.done) rd_kafka_poll(client_.get(), static_cast<int>(kPollPeriod.count()));
      poll_token_.Unlock();
      waiting.Lock();
      waiters_cv_.NotifyAll();  // another waiter takes the token over
    }
  }

  static void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* self) {
    auto* k = static_cast<KafkaQueue*>(self);
    if (m->_private == nullptr) return;
    k->counters_.in_flight.Add(-1);
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) k->counters_.published.Add();
    if (m->_private == &k->kept_report_) {
      // Nobody waits for a kept message: one the brokers refuse is given up.
      if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) k->counters_.dropped.Add();
      return;
    }
    auto* wait = static_cast<DeliveryWait*>(m->_private);
    MutexLock lock(k->waiters_mu_);
    wait->err = m->err;
    wait->done = true;
    k->waiters_cv_.NotifyAll();
  }

  // librdkafka's partitioner callback.
  static std::int32_t Partition(const rd_kafka_topic_t* topic, const void* key, size_t key_size,
                                std::int32_t partitions, void* self, void*) {
    auto* k = static_cast<KafkaQueue*>(self);
    const Balancer balancer = BalancerNamed(k->config_.Balancer);
    if (balancer == Balancer::kRoundRobin) return k->NextRoundRobin(rd_kafka_topic_name(topic), partitions);
    std::string_view bytes(static_cast<const char*>(key), key == nullptr ? 0 : key_size);
    return HashPartition(balancer, bytes, partitions);
  }

  std::int32_t NextRoundRobin(const std::string& topic, std::int32_t partitions) {
    MutexLock lock(round_robin_mu_);
    std::uint64_t& next = round_robin_[topic];
    return static_cast<std::int32_t>(next++ % static_cast<std::uint64_t>(partitions));
  }

  const KafkaConfig config_;
  std::string version_;

  SharedMutex lock_;  // guards client_ (the creation and the end of it)
  KafkaHandle client_ GUARDED_BY(lock_);
  std::atomic<bool> closed_ = false;  // the clean-up has begun

  Mutex poll_token_;  // held by the publisher that serves delivery reports
  Mutex waiters_mu_;
  CondVar waiters_cv_;  // a report is in, or the poll token is free

  Mutex subs_mu_;
  std::list<std::shared_ptr<KafkaSubscription>> subscriptions_ GUARDED_BY(subs_mu_);
  bool closing_ GUARDED_BY(subs_mu_) = false;

  Mutex round_robin_mu_;
  std::map<std::string, std::uint64_t> round_robin_ GUARDED_BY(round_robin_mu_);  // next partition by topic

  Observers observers_;

  // Publishes kept while every broker is down, and that state. kept_mu_ is
  // taken after lock_.
  Mutex kept_mu_;
  bool brokers_down_ GUARDED_BY(kept_mu_) = false;
  Outbox<KeptMessage> outbox_;
  char kept_report_ = 0;  // its address marks the delivery report of a kept message
  CondVar maintainer_wake_;  // waited on with waiters_mu_
  std::thread maintainer_;
};

}  // namespace

Result<std::string> ParseKafkaVersion(const std::string& text) {
  if (text.empty()) return std::string("0.10.2.0");
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    std::size_t dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const bool digits = std::all_of(pieces.begin(), pieces.end(), AllDigits);
  const bool before_one = pieces.size() == 4 && pieces[0] == "0";
  const bool from_one = pieces.size() == 3 && pieces[0] != "0";
  if (!digits || !(before_one || from_one)) return Fail(fmt::format("invalid version `{}`", text));
  return text;
}

Result<Queue> NewKafkaClient(const KafkaConfig& config, const BufferConfig& buffer) {
  if (config.Brokers.empty()) return Fail("kafka地址为空");
  Result<std::string> version = ParseKafkaVersion(config.Version);
  if (!version) {
    return Fail(Error::Wrap(fmt::format("解析kafka的version错误:{}", version.error().text()), version.error()));
  }
  auto queue = std::make_shared<KafkaQueue>(config, buffer);
  if (Status opened = queue->Open(*version); !opened) {
    return Fail(Error::Wrap(fmt::format("创建kafka客户端错误:{}", opened.error().text()), opened.error()));
  }
  std::function<void()> clean_up = [queue] { queue->CleanUp(); };
  return Queue{queue, std::move(clean_up)};
}

}  // namespace rowcast::mq
