#include "sdk/mq/amqp/queue.h"

#include <array>
#include <amqp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/base/mutex.h"
#include "sdk/base/serial_worker.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/amqp/connection.h"
#include "sdk/mq/amqp/send_watchdog.h"
#include "sdk/mq/observers.h"
#include "sdk/mq/outbox.h"
#include "sdk/mq/topic.h"

namespace rowcast::mq {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kChannel = 1;  // the one channel of each connection
constexpr milliseconds kServicePeriod{500};
constexpr milliseconds kMaxBackoff{std::chrono::minutes(10)};
constexpr milliseconds kConsumePoll{200};
constexpr milliseconds kInboundCheck{5};
// The pause between outbox chunks, in which publishers get in.
constexpr milliseconds kFlushPause{1};
// Exchange names and routing keys travel as AMQP short strings.
constexpr std::size_t kShortStringMax = 255;

amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string ClosedText() { return AmqpConnection::StatusText(AMQP_STATUS_CONNECTION_CLOSED); }

// The context's text under `key`; else `fallback` when it is not empty;
// else nullptr. Valid as long as `ctx` and `fallback` are.
const std::string* NameFrom(const Context& ctx, const ContextKey& key, const std::string& fallback) {
  if (const std::string* value = ctx.Value<std::string>(key)) return value;
  return fallback.empty() ? nullptr : &fallback;
}

// A name that cannot be encoded is refused up front: the library would fail
// the send as if the connection were lost.
Status FitsShortString(std::string_view what, std::string_view name) {
  if (name.size() <= kShortStringMax) return {};
  return Fail(fmt::format("AMQP {}过长: {} 字节 (最多 {} 字节)", what, name.size(), kShortStringMax));
}

struct Message {
  std::string exchange;
  std::string routing_key;
  std::string payload;

  std::array<std::string_view, 2> StoreParts() const { return {exchange, routing_key}; }
  static std::optional<Message> FromStore(StoredMessage&& stored) {
    if (stored.parts.size() != 2) return std::nullopt;
    return Message{std::move(stored.parts[0]), std::move(stored.parts[1]), std::move(stored.payload)};
  }
};

// What identifies a subscription.
struct SubscriptionKey {
  std::string exchange;
  std::string queue;
  std::string binding_key;
  auto operator<=>(const SubscriptionKey&) const = default;
};

// One subscription: its own connection and channel, and a thread that
// delivers to the handler.
class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  // Called on the delivery thread when the subscription ended without being
  // stopped (connection or channel closed, consumer cancelled), with the
  // cause.
  using OnEnd = std::function<void(const Subscription&, const std::string& cause)>;

  struct Binding {
    std::string queue;
    std::string exchange;
    std::string binding_key;
    int split = 0;
    Handler handler;
  };

  // Declares, binds and starts consuming; the broker's error on failure.
  // Nothing is delivered before Deliver.
  static Result<std::shared_ptr<Subscription>> Start(const AmqpConnection::Options& options, Binding binding) {
    auto conn = AmqpConnection::Open(options);
    if (!conn) return Fail(conn.error());
    AmqpConnection& c = **conn;
    if (Status s = c.OpenChannel(kChannel); !s) return Fail(s.error());
    amqp_connection_state_t st = c.state();
    amqp_queue_declare(st, kChannel, Bytes(binding.queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                       /*auto_delete=*/1, amqp_empty_table);
    if (Status s = c.LastReply(kChannel); !s) return Fail(s.error());
    amqp_exchange_declare(st, kChannel, Bytes(binding.exchange), Bytes("topic"), /*passive=*/0, /*durable=*/1,
                          /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    if (Status s = c.LastReply(kChannel); !s) return Fail(s.error());
    amqp_queue_bind(st, kChannel, Bytes(binding.queue), Bytes(binding.exchange), Bytes(binding.binding_key), amqp_empty_table);
    if (Status s = c.LastReply(kChannel); !s) return Fail(s.error());
    amqp_basic_qos(st, kChannel, 0, 1, /*global=*/0);
    if (Status s = c.LastReply(kChannel); !s) return Fail(s.error());
    amqp_basic_consume(st, kChannel, Bytes(binding.queue), Bytes(binding.binding_key), /*no_local=*/0, /*no_ack=*/1,
                       /*exclusive=*/0, amqp_empty_table);
    if (Status s = c.LastReply(kChannel); !s) return Fail(s.error());
    return std::make_shared<Subscription>(Private{}, std::move(*conn), std::move(binding));
  }

  // Starts the delivery thread.
  void Deliver(OnEnd on_end) {
    on_end_ = std::move(on_end);
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  struct Private {};
  Subscription(Private, std::unique_ptr<AmqpConnection> conn, Binding binding)
      : conn_(std::move(conn)), binding_(std::move(binding)) {}  // use Start

  ~Subscription() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the thread itself let go of the last reference
    } else {
      stop_ = true;
      thread_.join();
    }
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Cancels the consumer on its channel, closes the channel and the
  // connection, and waits for the delivery thread to end. From a handler of
  // this subscription it only asks for the end and returns.
  Status Stop() {
    stop_ = true;
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return {};
    thread_.join();
    return stop_result_;
  }

 private:
  void Run() {
    while (!stop_ && DeliverNext()) {
    }
    if (stop_) {
      stop_result_ = CancelAndClose();
    } else {
      on_end_(*this, end_cause_);
    }
    conn_.reset();
  }

  // Waits a little for one delivery and hands it to the handler. False, with
  // end_cause_ set, when the subscription has ended (consumer cancelled,
  // channel or connection closed).
  bool DeliverNext() {
    amqp_connection_state_t st = conn_->state();
    amqp_maybe_release_buffers(st);
    amqp_envelope_t envelope;
    timeval wait{0, static_cast<suseconds_t>(kConsumePoll.count() * 1000)};
    amqp_rpc_reply_t r = amqp_consume_message(st, &envelope, &wait, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      std::string_view key(static_cast<const char*>(envelope.routing_key.bytes), envelope.routing_key.len);
      std::string_view body(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
      binding_.handler(key, SplitTopic(key, '.', binding_.split), body);
      amqp_destroy_envelope(&envelope);
      return true;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return End("unexpected reply to basic.consume");
    if (r.library_error == AMQP_STATUS_TIMEOUT) return true;
    if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
      conn_->MarkBroken();
      return End(AmqpConnection::StatusText(r.library_error));
    }
    // Another frame than a delivery: a close (answered by WaitFrame), the
    // broker cancelling the consumer, or something to skip.
    amqp_frame_t frame;
    bool got = false;
    std::optional<std::string> channel_closed;
    Status s = conn_->WaitFrame(frame, milliseconds(0), got,
                                [&](std::uint16_t, const std::string& reason) { channel_closed = reason; });
    if (!s) return End(s.error().text());
    if (channel_closed) return End(*channel_closed);
    if (got && frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
      return End("the broker cancelled the consumer");
    }
    return true;
  }

  bool End(std::string cause) {
    end_cause_ = std::move(cause);
    return false;
  }

  Status CancelAndClose() {
    if (conn_->broken()) return {};
    amqp_basic_cancel(conn_->state(), kChannel, Bytes(binding_.binding_key));
    Status cancelled = conn_->LastReply(kChannel);
    if (!conn_->broken()) {
      amqp_channel_close(conn_->state(), kChannel, AMQP_REPLY_SUCCESS);
    }
    Status closed = conn_->Close();
    if (!cancelled) return cancelled;
    return closed;
  }

  std::unique_ptr<AmqpConnection> conn_;  // the delivery thread's alone
  const Binding binding_;
  OnEnd on_end_;
  std::atomic<bool> stop_ = false;
  Status stop_result_;    // written by the thread before it ends
  std::string end_cause_;  // the delivery thread's alone
  std::thread thread_;
};

// The AMQP back end.
class AmqpQueue final : public MQ {
 public:
  AmqpQueue(const RabbitMQConfig& config, AmqpConnection::Options options, const BufferConfig& buffer)
      : config_(config),
        options_(std::move(options)),
        // librabbitmq's own rule for a silent peer: two heartbeats.
        send_watchdog_(std::chrono::seconds(2 * options_.heartbeat_s)),
        backoff_(kMaxBackoff),
        outbox_("AMQP", static_cast<std::size_t>(config_.BufferSize), counters_, buffer) {}
  ~AmqpQueue() override { CleanUp(); }

  // The first connection, tried once. With a store on disk, a failure is
  // logged and the queue starts unconnected, to connect with its back-off.
  Status Open() {
    auto conn = AmqpConnection::Open(options_);
    Status opened = conn ? Status{} : Status(Fail(conn.error()));
    {
      MutexLock lock(mu_);
      if (conn) {
        conn_ = std::move(*conn);
        opened = OpenChannelLocked();
        if (!opened) conn_.reset();
      }
      if (!opened) {
        if (!outbox_.on_disk()) return opened;
        lost_cause_ = opened.error().text();
        next_attempt_ = Clock::now() + backoff_.Next();
      }
    }
    if (opened) {
      connected_before_ = true;
      counters_.connected.Set(1);
      logger::Infof("AMQP 已连接");
    } else {
      logger::Errorf("AMQP 连接失败: {}, 消息先存入磁盘缓存", opened.error().text());
    }
    maintainer_ = std::thread([this] { Maintain(); });
    return {};
  }

  // Closes the connection for good and ends every subscription. Idempotent.
  void CleanUp() {
    {
      MutexLock lock(mu_);
      if (closing_) return;
      closing_ = true;
    }
    wake_.NotifyAll();
    if (maintainer_.joinable()) maintainer_.join();
    {
      MutexLock lock(mu_);
      counters_.connected.Set(0);
      if (conn_) {
        if (Status s = conn_->Close(); !s) logger::Errorf("rabbitmq close error: {}", s.error().text());
        conn_.reset();
      }
    }
    outbox_.DropAll();  // publishes fail from closing_ on: nothing joins it now
    std::map<SubscriptionKey, std::shared_ptr<Subscription>> subscriptions;
    {
      MutexLock lock(subs_mu_);
      subscriptions.swap(subscriptions_);
    }
    for (auto& [key, sub] : subscriptions) sub->Stop();
    notifier_.Stop();
  }

  void Callback(std::shared_ptr<mq::Callback> observer) override { observers_.Add(std::move(observer)); }

  Status Consume(const Context& ctx, const std::vector<std::string>& parts, int split, Handler handler) override {
    Result<SubscriptionKey> key = SubscriptionKeyFrom(ctx, parts);
    if (!key) return Fail(key.error());
    {
      MutexLock lock(mu_);
      if (closing_) return Fail(ClosedText());
    }
    auto sub = Subscription::Start(options_, {key->queue, key->exchange, key->binding_key, split, std::move(handler)});
    if (!sub) return Fail(sub.error());
    std::shared_ptr<Subscription> previous;
    {
      MutexLock lock(subs_mu_);
      previous = std::exchange(subscriptions_[*key], *sub);
      // Started only once in the map, so that an early end finds its entry.
      (*sub)->Deliver([this, key = *key](const Subscription& ended, const std::string& cause) {
        SubscriptionEnded(key, ended, cause);
      });
    }
    if (previous) previous->Stop();
    return {};
  }

  Status Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) override {
    Status sent = Send(ctx, parts, payload);
    if (!sent) counters_.failed.Add();  // what the broker takes is counted as it is sent
    return sent;
  }

  // Messages leave `buffered` and `in_flight` once the broker took them.
  Status WaitTaken(const Context& ctx) override { return WaitSettled(ctx); }

  Status UnSubscription(const Context& ctx, const std::vector<std::string>& parts) override {
    Result<SubscriptionKey> key = SubscriptionKeyFrom(ctx, parts);
    if (!key) return Fail(key.error());
    std::shared_ptr<Subscription> sub;
    {
      MutexLock lock(subs_mu_);
      auto it = subscriptions_.find(*key);
      if (it == subscriptions_.end()) return {};
      sub = std::move(it->second);
      subscriptions_.erase(it);
    }
    return sub->Stop();
  }

 private:
  // The queue is looked for first.
  Result<SubscriptionKey> SubscriptionKeyFrom(const Context& ctx, const std::vector<std::string>& parts) const {
    const std::string* queue = NameFrom(ctx, kQueueKey, config_.Queue);
    if (!queue) return Fail("context queue not found");
    const std::string* exchange = NameFrom(ctx, kExchangeKey, config_.Exchange);
    if (!exchange) return Fail("context exchange not found");
    return SubscriptionKey{*exchange, *queue, JoinTopic(parts, '.')};
  }

  // On the delivery thread of a subscription that ended unasked. Everything
  // is done under subs_mu_: once the entry is gone, CleanUp no longer waits
  // for this thread.
  void SubscriptionEnded(const SubscriptionKey& key, const Subscription& sub, const std::string& cause) {
    MutexLock subs_lock(subs_mu_);
    auto it = subscriptions_.find(key);
    if (it == subscriptions_.end() || it->second.get() != &sub) return;  // being stopped or replaced
    subscriptions_.erase(it);
    logger::Errorf("AMQP 订阅中断(交换机 {}, 队列 {}, 绑定键 {}): {}", key.exchange, key.queue, key.binding_key,
                   cause);
    MutexLock lock(mu_);
    subscription_lost_ = true;
    wake_.NotifyAll();
  }

  // REQUIRES: conn_ set.
  Status OpenChannelLocked() REQUIRES(mu_) {
    known_exchanges_.clear();
    if (Status s = conn_->OpenChannel(kChannel); !s) return s;
    if (config_.Confirm) {
      amqp_confirm_select(conn_->state(), kChannel);
      if (Status s = conn_->LastReply(kChannel); !s) return s;
      next_tag_ = 1;
    }
    channel_open_ = true;
    return {};
  }

  // REQUIRES: conn_ set. Publishes one message. Sets `broken` (and
  // returns success) when the connection is gone and the message must be
  // kept for the next one; returns the broker's refusal otherwise.
  Status SendLocked(const std::string& exchange, std::string_view routing_key, std::string_view payload,
                    bool& broken) REQUIRES(mu_) {
    // What the broker sent (a channel it closed, above all) is read before
    // publishing, looked for at most every kInboundCheck: a poll per
    // publish would cost as much as the publish itself.
    if (const auto now = Clock::now(); now - last_inbound_check_ >= kInboundCheck) {
      last_inbound_check_ = now;
      if (conn_->Readable()) ServiceLocked();
    }
    if (!conn_) {
      broken = true;
      return {};
    }
    if (!channel_open_) {
      if (Status s = OpenChannelLocked(); !s) return RefusedOrLostLocked(std::move(s), broken);
    }
    if (Status s = CheckExchangeLocked(exchange); !s) return RefusedOrLostLocked(std::move(s), broken);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = Bytes("text/plain");
    props.delivery_mode = 1;  // transient
    int rc;
    {
      SendWatchdog::Watch watch(send_watchdog_, conn_->fd());
      rc = amqp_basic_publish(conn_->state(), kChannel, Bytes(exchange), Bytes(routing_key), 0, 0, &props,
                              Bytes(payload));
    }
    if (rc != AMQP_STATUS_OK) {
      conn_->MarkBroken();  // nothing more is written to it, not even a close
      LoseLocked(AmqpConnection::StatusText(send_watchdog_.Tripped() ? AMQP_STATUS_HEARTBEAT_TIMEOUT : rc));
      broken = true;
      return {};
    }
    if (!config_.Confirm) {
      counters_.published.Add();  // handed to the socket: all the broker tells without confirms
      return {};
    }
    Status confirmed = AwaitConfirmLocked(next_tag_++, broken);
    if (confirmed && !broken) counters_.published.Add();
    return confirmed;
  }

  // `s` failed a step of a publish: the broker's refusal
  // is returned; a connection that broke meanwhile is given up (the message
  // is then kept, `broken` set).
  Status RefusedOrLostLocked(Status s, bool& broken) REQUIRES(mu_) {
    if (!conn_->broken()) return s;
    LoseLocked(s.error().text());
    broken = true;
    return {};
  }

  // The first publish to an exchange on this channel
  // checks that it exists; the broker refuses an unknown one by closing the
  // channel, which is reopened by the next publish.
  Status CheckExchangeLocked(const std::string& exchange) REQUIRES(mu_) {
    if (exchange.empty() || known_exchanges_.contains(exchange)) return {};  // "" is the default exchange
    amqp_exchange_declare(conn_->state(), kChannel, Bytes(exchange), Bytes("topic"), /*passive=*/1, 0, 0, 0,
                          amqp_empty_table);
    if (Status s = conn_->LastReply(kChannel); !s) {
      channel_open_ = false;
      return s;
    }
    known_exchanges_.insert(exchange);
    return {};
  }

  // Waits for the broker's ack or nack of `tag`.
  Status AwaitConfirmLocked(std::uint64_t tag, bool& broken) REQUIRES(mu_) {
    std::optional<std::string> channel_closed;
    for (;;) {
      amqp_frame_t frame;
      bool got = false;
      Status s = conn_->WaitFrame(frame, milliseconds(1000), got,
                                  [&](std::uint16_t, const std::string& reason) { channel_closed = reason; });
      if (!s) {
        LoseLocked(s.error().text());
        broken = true;
        return {};
      }
      if (channel_closed) {
        channel_open_ = false;
        return Fail(*channel_closed);
      }
      if (!got || frame.frame_type != AMQP_FRAME_METHOD) continue;
      const amqp_method_t& m = frame.payload.method;
      if (m.id == AMQP_BASIC_ACK_METHOD) {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(m.decoded);
        if (ack->delivery_tag == tag || (ack->multiple && ack->delivery_tag >= tag)) return {};
      } else if (m.id == AMQP_BASIC_NACK_METHOD) {
        const auto* nack = static_cast<const amqp_basic_nack_t*>(m.decoded);
        if (nack->delivery_tag == tag || (nack->multiple && nack->delivery_tag >= tag)) {
          return Fail("the broker refused the message (basic.nack)");
        }
      }
    }
  }

  // REQUIRES: conn_ set. Reads what the broker sent: heartbeats,
  // a channel closed by the broker, or the end of the connection.
  void ServiceLocked() REQUIRES(mu_) {
    Status s = conn_->ReadPending(nullptr, [this](std::uint16_t, const std::string&) REQUIRES(mu_) { channel_open_ = false; });
    if (!s) LoseLocked(s.error().text());
  }

  // The connection is gone: the maintainer reconnects.
  void LoseLocked(std::string cause) REQUIRES(mu_) {
    counters_.connected.Set(0);
    conn_.reset();
    channel_open_ = false;
    known_exchanges_.clear();
    lost_cause_ = std::move(cause);
    loss_unreported_ = true;
    backoff_.Reset();
    next_attempt_ = Clock::now();
  }

  // Publish, uncounted.
  Status Send(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) {
    const std::string* exchange = NameFrom(ctx, kExchangeKey, config_.Exchange);
    if (!exchange) return Fail("context exchange not found");
    if (Status s = FitsShortString("交换机名", *exchange); !s) return s;
    JoinedTopic key(parts, '.');
    if (Status s = FitsShortString("路由键", key.view()); !s) return s;
    bool buffered = false;
    bool burst_started = false;
    Status result;
    outbox_.WaitForRoom();
    {
      MutexLock lock(mu_);
      if (closing_) return Fail(ClosedText());
      // Reconnecting, or older messages still waiting: keep the order.
      bool keep = !conn_ || !outbox_.Empty();
      if (!keep) {
        bool broken = false;
        result = SendLocked(*exchange, key.view(), payload, broken);
        keep = broken;
      }
      if (keep) {
        // Nothing is kept: the caller hears of it.
        if (outbox_.capacity() == 0 && !outbox_.on_disk()) return Fail(lost_cause_);
        burst_started = outbox_.Push(Message{*exchange, std::string(key.view()), std::string(payload)});
        buffered = true;
      }
    }
    if (burst_started) outbox_.WarnDropping();
    if (buffered) wake_.NotifyAll();  // the maintainer sends it, or reconnects
    return result;
  }

  // The maintainer thread: services the connection, sends what was kept
  // while it was away, and reconnects after a loss.
  void Maintain() {
    MutexLock lock(mu_);
    while (!closing_) {
      if (conn_ && conn_->broken()) LoseLocked(ClosedText());
      if (conn_) {
        ServiceLocked();
        if (conn_ && std::exchange(subscription_lost_, false)) {
          // This connection still lives: the observers subscribe again.
          notifier_.Post([this] {
            observers_.NotifyLost(*this);
            observers_.NotifyConnect(*this);
          });
        }
        if (std::optional<Flushed> flushed = conn_ ? FlushLocked() : std::nullopt) {
          // Behind the connect notification, so that the log tells the
          // connection before the replay.
          notifier_.Post([this, report = *flushed] { outbox_.ReportFlushed(report); });
          continue;
        }
        if (conn_) {
          // A pause between chunks of the backlog lets waiting publishers in.
          wake_.WaitFor(mu_, outbox_.Empty() ? kServicePeriod : kFlushPause);
          continue;
        }
      }
      if (loss_unreported_) {
        notifier_.Post([this, cause = lost_cause_] { NotifyLost(cause); });
        loss_unreported_ = false;
      }
      if (Clock::now() < next_attempt_) {
        wake_.WaitUntil(mu_, next_attempt_);
        continue;
      }
      lock.Unlock();
      auto conn = AmqpConnection::Open(options_);  // may take long: publishers keep buffering
      lock.Lock();
      if (closing_) break;
      if (conn) {
        conn_ = std::move(*conn);
        if (Status s = OpenChannelLocked(); s) {
          backoff_.Reset();
          if (std::exchange(connected_before_, true)) counters_.reconnects.Add();
          counters_.connected.Set(1);
          subscription_lost_ = false;  // the observers subscribe again from this Connect
          notifier_.Post([this] { NotifyConnect(); });
          continue;
        } else {
          conn_.reset();
          logger::Debugf("AMQP 重连失败: {}", s.error().text());
        }
      } else {
        logger::Debugf("AMQP 重连失败: {}", conn.error().text());
      }
      next_attempt_ = Clock::now() + backoff_.Next();
    }
  }

  // REQUIRES: conn_ set. Sends the next chunk of the messages kept while the
  // connection was away; what they came to once the outbox is empty.
  std::optional<Flushed> FlushLocked() REQUIRES(mu_) {
    return outbox_.Flush([this](const Message& m) {
      mu_.AssertHeld();  // the outbox calls back on this thread, inside FlushLocked
      return SendKeptLocked(m);
    });
  }

  Sent SendKeptLocked(const Message& m) REQUIRES(mu_) {
    bool broken = false;
    Status s = SendLocked(m.exchange, m.routing_key, m.payload, broken);
    if (broken) return Sent::kKept;  // kept for the next connection
    if (s) return Sent::kTaken;
    logger::Warnf("AMQP 补发消息被拒绝: {}", s.error().text());
    return Sent::kRefused;
  }

  void NotifyConnect() {
    logger::Infof("AMQP 已连接");
    observers_.NotifyConnect(*this);
  }

  void NotifyLost(const std::string& cause) {
    logger::Errorf("AMQP Lost错误: {}", cause);
    observers_.NotifyLost(*this);
  }

  const RabbitMQConfig config_;
  const AmqpConnection::Options options_;
  // Bounds every publish's write: a broker that stops reading is found out
  // even while a publisher, not the maintainer, holds the connection.
  SendWatchdog send_watchdog_;

  Mutex mu_;  // the publishing connection and the fields below
  CondVar wake_;
  std::unique_ptr<AmqpConnection> conn_ GUARDED_BY(mu_);  // null while reconnecting
  bool channel_open_ GUARDED_BY(mu_) = false;
  std::set<std::string, std::less<>> known_exchanges_ GUARDED_BY(mu_);  // checked on the current channel
  std::uint64_t next_tag_ GUARDED_BY(mu_) = 1;                          // delivery tag of the next confirmed publish
  Clock::time_point last_inbound_check_ GUARDED_BY(mu_);
  std::string lost_cause_ GUARDED_BY(mu_);         // why conn_ is null
  bool connected_before_ = false;                   // set by Open, then by the maintainer alone
  bool loss_unreported_ GUARDED_BY(mu_) = false;   // the observers have not heard of the loss yet
  bool subscription_lost_ GUARDED_BY(mu_) = false;  // a subscription ended unasked
  Backoff backoff_ GUARDED_BY(mu_);
  Clock::time_point next_attempt_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;

  // Publishes made while the connection is away. Pushed to and flushed
  // under mu_, so that the check for older messages and the push are one step.
  Outbox<Message> outbox_;

  Mutex subs_mu_;
  std::map<SubscriptionKey, std::shared_ptr<Subscription>> subscriptions_ GUARDED_BY(subs_mu_);

  Observers observers_;
  SerialWorker notifier_;
  std::thread maintainer_;
};

Result<AmqpConnection::Options> OptionsFrom(const RabbitMQConfig& config) {
  if (config.Port < 1 || config.Port > 65535) {
    return Fail(fmt::format("mq.rabbit.port 无效: {} (应为 1 到 65535)", config.Port));
  }
  AmqpConnection::Options o;
  o.host = config.Host;
  o.port = static_cast<int>(config.Port);
  o.username = config.Username;
  o.password = config.Password;
  o.vhost = config.VHost.empty() ? "/" : config.VHost;
  return o;
}

}  // namespace

Result<Queue> NewRabbitClient(const RabbitMQConfig& config, const BufferConfig& buffer) {
  Result<AmqpConnection::Options> options = OptionsFrom(config);
  if (!options) return Fail(options.error());
  auto queue = std::make_shared<AmqpQueue>(config, std::move(*options), buffer);
  if (Status opened = queue->Open(); !opened) {
    return Fail(Error::Wrap(fmt::format("创建AMQP客户端错误: {}", opened.error().text()), opened.error()));
  }
  std::function<void()> clean_up = [queue] { queue->CleanUp(); };
  return Queue{queue, std::move(clean_up)};
}

}  // namespace rowcast::mq
