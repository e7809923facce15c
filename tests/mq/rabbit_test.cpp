// The AMQP back end against RabbitMQ on loopback: the shared test broker of
// scripts/services.sh for addressing, message properties, subscriptions and
// errors, reached through a relay of the test's own to cut connections; a
// RabbitMQ of the test's own for a broker restart.
#include <amqp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "amqp_test_support.h"
#include "handled_log.h"
#include "mq_test_support.h"
#include "ports.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/amqp/queue.h"

namespace rowcast::mq {
namespace {

using namespace testing;

Config RabbitSettings(RabbitMQConfig broker = SharedRabbit()) {
  Config c;
  c.Type = "rabbit";
  c.Rabbit = std::move(broker);
  return c;
}

Context WithExchange(const std::string& exchange) { return Context().WithValue(kExchangeKey, exchange); }

using rowcast::testing::HandledLog;

TEST(RabbitNewTest, RabbitTypeIsMatchedWithoutCase) {
  for (const char* type : {"rabbit", "RABBIT", "Rabbit"}) {
    Config c = RabbitSettings();
    c.Type = type;
    auto queue = NewMQ(c);
    ASSERT_TRUE(queue.has_value()) << type << ": " << queue.error().text();
    queue->close();
  }
}

TEST(RabbitNewTest, RefusedConnectionsNameTheCause) {
  struct Case {
    void (*set)(RabbitMQConfig&);
    std::string want;  // the whole text, or its beginning when it ends in "*"
  };
  const Case cases[] = {
      {[](RabbitMQConfig& r) { r.Password = "wrong"; },
       "创建AMQP客户端错误: Exception (403) Reason: \"ACCESS_REFUSED - Login was refused using authentication "
       "mechanism PLAIN. For details see the broker logfile.\""},
      {[](RabbitMQConfig& r) { r.VHost = "no-such-vhost"; },
       "创建AMQP客户端错误: Exception (530) Reason: \"NOT_ALLOWED - vhost no-such-vhost not found\""},
      {[](RabbitMQConfig& r) { r.Port = rowcast::testing::FreeLoopbackPort(); }, "创建AMQP客户端错误: dial tcp *"},
      {[](RabbitMQConfig& r) { r.Port = 0; }, "mq.rabbit.port 无效: 0 (应为 1 到 65535)"},
  };
  for (const Case& c : cases) {
    Config settings = RabbitSettings();
    c.set(settings.Rabbit);
    auto queue = NewMQ(settings);
    ASSERT_FALSE(queue.has_value()) << c.want;
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(queue.error().text().starts_with(c.want.substr(0, c.want.size() - 1))) << queue.error().text();
    } else {
      EXPECT_EQ(queue.error().text(), c.want);
    }
  }
}

TEST(RabbitNewTest, AddressShowsNoPassword) {
  RabbitMQConfig c;
  c.Host = "rabbit";
  c.Port = 5672;
  c.Username = "admin";
  c.Password = "p@ss:w/rd";
  EXPECT_EQ(c.Url(), "amqp://admin:******@rabbit:5672/");
  c.VHost = "v1";
  EXPECT_EQ(c.Url(), "amqp://admin:******@rabbit:5672/v1");
}

class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(RabbitSettings()); }
  // First member: it must outlive the queue, whose threads log until TearDown.
  LogCapture log_;
  void TearDown() override {
    if (clean_up_) clean_up_();
  }
  void Open(Config settings) {
    if (clean_up_) clean_up_();
    auto queue = NewMQ(settings);
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    mq_ = queue->mq;
    clean_up_ = queue->close;
  }

  std::string exchange_ = UniquePrefix();
  std::shared_ptr<MQ> mq_;
  std::function<void()> clean_up_;
};

TEST_F(RabbitTest, PublishSendsTheMessageAsAnotherClientSeesIt) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "#");
  const std::string payload("{\"v\":1}\0\xff\n", 10);
  ASSERT_TRUE(mq_->Publish(WithExchange(exchange_), {"data", "p1", "t1", "d1"}, payload).has_value());
  ASSERT_TRUE(consumer.WaitFor(1));
  const AmqpDelivery d = consumer.Received().at(0);
  EXPECT_EQ(d.exchange, exchange_);
  EXPECT_EQ(d.routing_key, "data.p1.t1.d1");
  EXPECT_EQ(d.flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);  // no other property
  EXPECT_EQ(d.content_type, "text/plain");
  EXPECT_EQ(d.delivery_mode, 1);
  EXPECT_EQ(d.body, payload);
}

TEST_F(RabbitTest, ExchangeComesFromTheContextElseTheSettings) {
  const std::string from_settings = exchange_ + "-settings";
  RawAmqpConsumer by_context(SharedRabbit(), exchange_, "#");
  RawAmqpConsumer by_settings(SharedRabbit(), from_settings, "#");
  Config settings = RabbitSettings();
  settings.Rabbit.Exchange = from_settings;
  Open(settings);
  ASSERT_TRUE(mq_->Publish(Context(), {"logs", "a"}, "settings").has_value());
  ASSERT_TRUE(mq_->Publish(WithExchange(exchange_), {"logs", "b"}, "context").has_value());
  ASSERT_TRUE(by_settings.WaitFor(1));
  ASSERT_TRUE(by_context.WaitFor(1));
  EXPECT_EQ(by_settings.Received().at(0).body, "settings");
  EXPECT_EQ(by_context.Received().at(0).body, "context");
  // A value of another type counts as absent.
  Context wrong_type = Context().WithValue(kExchangeKey, 42);
  ASSERT_TRUE(mq_->Publish(wrong_type, {"logs", "c"}, "typed").has_value());
  ASSERT_TRUE(by_settings.WaitFor(2));
}

TEST_F(RabbitTest, WithoutAnyExchangePublishAndConsumeFail) {
  auto published = mq_->Publish(Context(), {"data"}, "x");
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().text(), "context exchange not found");
  HandledLog log;
  auto consumed = mq_->Consume(Context(), {"data"}, -1, log.handler());
  ASSERT_FALSE(consumed.has_value());
  EXPECT_EQ(consumed.error().text(), "context queue not found");  // the queue is looked at first
  consumed = mq_->Consume(Context().WithValue(kQueueKey, std::string("q")), {"data"}, -1, log.handler());
  ASSERT_FALSE(consumed.has_value());
  EXPECT_EQ(consumed.error().text(), "context exchange not found");
}

TEST_F(RabbitTest, UnknownExchangeFailsThatPublishOnly) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "#");
  auto refused = mq_->Publish(WithExchange(exchange_ + "-missing"), {"data"}, "lost");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Exception (404) Reason: \"NOT_FOUND - no exchange '" + exchange_ +
                                        "-missing' in vhost '/'\"");
  ASSERT_TRUE(mq_->Publish(WithExchange(exchange_), {"data"}, "next").has_value());
  ASSERT_TRUE(consumer.WaitFor(1));
  EXPECT_EQ(consumer.Received().at(0).body, "next");
}

TEST_F(RabbitTest, OverlongNamesFailThatPublishOnly) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "#");
  const std::size_t from = log_.Mark();
  struct Case {
    std::string exchange;
    std::string last_part;
    std::string want;
  };
  const Case cases[] = {
      {exchange_, std::string(251, 'k'), "AMQP 路由键过长: 256 字节 (最多 255 字节)"},
      {std::string(256, 'x'), "k", "AMQP 交换机名过长: 256 字节 (最多 255 字节)"},
  };
  for (const Case& c : cases) {
    auto refused = mq_->Publish(WithExchange(c.exchange), {"data", c.last_part}, "too long");
    ASSERT_FALSE(refused.has_value()) << c.want;
    EXPECT_EQ(refused.error().text(), c.want);
  }
  const std::string fits(250, 'k');  // "data." and 250 bytes: the longest routing key
  ASSERT_TRUE(mq_->Publish(WithExchange(exchange_), {"data", fits}, "fits").has_value());
  ASSERT_TRUE(consumer.WaitFor(1));
  EXPECT_EQ(consumer.Received().at(0).routing_key, "data." + fits);
  EXPECT_EQ(consumer.Received().at(0).body, "fits");
  EXPECT_EQ(log_.Count("AMQP Lost错误", from), 0u);
}

TEST_F(RabbitTest, ThousandsOfPublishesInARowArriveInOrder) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "data.#");
  for (const bool confirm : {false, true}) {
    Config settings = RabbitSettings();
    settings.Rabbit.Confirm = confirm;
    Open(settings);
    for (int i = 0; i < 5000; ++i) {
      ASSERT_TRUE(mq_->Publish(WithExchange(exchange_), {"data", "p1"}, std::to_string(i)).has_value()) << i;
    }
  }
  ASSERT_TRUE(consumer.WaitFor(10000, 30s));
  const std::vector<AmqpDelivery> got = consumer.Received();
  ASSERT_EQ(got.size(), 10000u);
  for (int i = 0; i < 10000; ++i) EXPECT_EQ(got[i].body, std::to_string(i % 5000)) << i;
}

TEST_F(RabbitTest, SamePartsOnAnotherQueueOrExchangeAreAnotherSubscription) {
  const std::string other_exchange = exchange_ + "-other";
  const Context subscriptions[] = {
      WithExchange(exchange_).WithValue(kQueueKey, exchange_ + ".q1"),
      WithExchange(exchange_).WithValue(kQueueKey, exchange_ + ".q2"),
      WithExchange(other_exchange).WithValue(kQueueKey, exchange_ + ".q3"),
  };
  HandledLog logs[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mq_->Consume(subscriptions[i], {"data", "#"}, -1, logs[i].handler()).has_value()) << i;
  }
  ASSERT_TRUE(mq_->Publish(WithExchange(exchange_), {"data", "a"}, "first").has_value());
  ASSERT_TRUE(mq_->Publish(WithExchange(other_exchange), {"data", "a"}, "other").has_value());
  ASSERT_TRUE(logs[0].WaitFor(1));
  ASSERT_TRUE(logs[1].WaitFor(1));
  ASSERT_TRUE(logs[2].WaitFor(1));
  EXPECT_EQ(logs[2].handled().at(0).payload, "other");
  // Ending one leaves the others.
  ASSERT_TRUE(mq_->UnSubscription(subscriptions[0], {"data", "#"}).has_value());
  ASSERT_TRUE(mq_->Publish(WithExchange(exchange_), {"data", "a"}, "second").has_value());
  ASSERT_TRUE(logs[1].WaitFor(2));
  std::this_thread::sleep_for(300ms);  // a window in which the ended subscription must NOT deliver
  EXPECT_EQ(logs[0].handled().size(), 1u);
  EXPECT_EQ(logs[1].handled().at(1).payload, "second");
}

TEST_F(RabbitTest, CleanUpClosesForGood) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "#");
  ASSERT_TRUE(mq_->Publish(WithExchange(exchange_), {"x"}, "last").has_value());
  clean_up_();
  clean_up_();  // a second call does nothing
  auto after = mq_->Publish(WithExchange(exchange_), {"x"}, "too late");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED));
  ASSERT_TRUE(consumer.WaitFor(1));
  EXPECT_EQ(consumer.Received().at(0).body, "last");
  clean_up_ = nullptr;
}

// A queue that reaches the shared broker through a relay, with an observer.
class RabbitOutageTest : public ::testing::Test {
 protected:
  // First member: it must outlive the queue, whose threads log until TearDown.
  LogCapture log_;
  void Open(void (*adjust)(RabbitMQConfig&) = [](RabbitMQConfig&) {}) {
    Config settings = RabbitSettings(relay_.Through(SharedRabbit()));
    settings.Rabbit.Exchange = exchange_;
    adjust(settings.Rabbit);
    auto queue = NewMQ(settings);
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    mq_ = queue->mq;
    clean_up_ = queue->close;
    mq_->Callback(recorder_);
  }
  void TearDown() override {
    if (clean_up_) clean_up_();
  }

  // Cuts every connection and refuses new ones until the queue has heard.
  void Outage() {
    relay_.Refuse(true);
    relay_.CutAll();
    ASSERT_TRUE(recorder_->WaitFor(1, 30s));
  }

  TcpRelay relay_{SharedRabbit()};
  std::string exchange_ = UniquePrefix();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<MQ> mq_;
  std::function<void()> clean_up_;
};

TEST_F(RabbitOutageTest, WithoutABufferAPublishDuringAnOutageFails) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "#");
  Open([](RabbitMQConfig& c) { c.BufferSize = 0; });
  const std::size_t from = log_.Mark();
  Outage();
  auto refused = mq_->Publish(Context(), {"data"}, "during");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(log_.Count("AMQP Lost错误: " + refused.error().text(), from), 1u);
  EXPECT_EQ(mq_->counters().connected.value(), 0);
  relay_.Refuse(false);
  ASSERT_TRUE(recorder_->WaitFor(2, 30s));
  ASSERT_TRUE(mq_->Publish(Context(), {"data"}, "after").has_value());
  ASSERT_TRUE(consumer.WaitFor(1));
  EXPECT_EQ(consumer.Received().at(0).body, "after");
  const QueueCounters& counts = mq_->counters();
  EXPECT_EQ(counts.connected.value(), 1);
  EXPECT_EQ(counts.reconnects.value(), 1u);
  EXPECT_EQ(counts.failed.value(), 1u);
  EXPECT_EQ(counts.published.value(), 1u);
  EXPECT_EQ(counts.buffered.value(), 0);
}

// What an outage keeps or gives up is not published: only what is later
// written to the new connection is.
TEST_F(RabbitOutageTest, KeptAndDroppedMessagesAreNotCountedPublished) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "#");
  Open([](RabbitMQConfig& c) { c.BufferSize = 10; });
  const QueueCounters& counts = mq_->counters();
  Outage();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(mq_->Publish(Context(), {"data"}, std::to_string(i)).has_value());
  EXPECT_EQ(counts.published.value(), 0u);
  EXPECT_EQ(counts.buffered.value(), 10);
  EXPECT_EQ(counts.dropped.value(), 15u);
  relay_.Refuse(false);
  ASSERT_TRUE(consumer.WaitFor(10, 30s));
  ASSERT_TRUE(WaitUntil([&] { return counts.buffered.value() == 0; }));
  EXPECT_EQ(counts.published.value(), 10u);
  EXPECT_EQ(counts.dropped.value(), 15u);
  EXPECT_EQ(counts.failed.value(), 0u);
}

TEST_F(RabbitOutageTest, PublishersGetInWhileTheBacklogIsSent) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "#");
  Open([](RabbitMQConfig& c) { c.Confirm = true; });  // a round trip per message: a slow backlog
  Outage();
  constexpr int kBacklog = 10000;
  for (int i = 0; i < kBacklog; ++i) {
    ASSERT_TRUE(mq_->Publish(Context(), {"data"}, std::to_string(i)).has_value()) << i;
  }
  const std::size_t from = log_.Mark();
  relay_.Refuse(false);
  ASSERT_TRUE(consumer.WaitFor(1, 30s));  // sending the backlog has begun
  ASSERT_TRUE(mq_->Publish(Context(), {"data"}, "late").has_value());
  EXPECT_EQ(log_.Count("AMQP 已补发断线期间缓存的消息", from), 0u)
      << "the publish waited for the whole backlog";
  ASSERT_TRUE(consumer.WaitFor(kBacklog + 1, 60s));
  const std::vector<AmqpDelivery> got = consumer.Received();
  for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(got[i].body, std::to_string(i)) << i;
  EXPECT_EQ(got[kBacklog].body, "late");
}

// A broker that stops answering, without confirms: the publisher that
// writes into the full socket is not held for ever; the loss is shown, what
// is published meanwhile is kept, and all of it arrives once the broker
// answers again. Every message is counted published once, when written.
TEST_F(RabbitOutageTest, FrozenBrokerWithoutConfirmsIsFoundOutAndPublishesAreKept) {
  RawAmqpConsumer consumer(SharedRabbit(), exchange_, "#");
  Open();
  const QueueCounters& counts = mq_->counters();
  ASSERT_TRUE(mq_->Publish(Context(), {"data"}, "before").has_value());
  ASSERT_TRUE(consumer.WaitFor(1));

  relay_.Freeze(true);
  constexpr int kAfterLoss = 20;
  const std::string padding(64 * 1024, 'x');  // fills the socket in a few hundred messages
  std::atomic<bool> give_up = false;
  std::atomic<int> first_after_loss = -1;
  std::atomic<int> published = 0;
  std::thread publisher([&] {
    for (int i = 0; !give_up; ++i) {
      if (first_after_loss < 0 && counts.connected.value() == 0) first_after_loss = i;
      if (first_after_loss >= 0 && i >= first_after_loss + kAfterLoss) return;
      if (!mq_->Publish(Context(), {"data"}, std::to_string(i) + ":" + padding).has_value()) {
        ADD_FAILURE() << "publish " << i;
        return;
      }
      ++published;
    }
  });
  const bool found_out = WaitUntil([&] { return first_after_loss >= 0 && published >= first_after_loss + kAfterLoss; },
                                    90s);
  const std::int64_t kept = counts.buffered.value();
  give_up = true;
  relay_.Freeze(false);
  publisher.join();
  ASSERT_TRUE(found_out) << "a publish is still held by the silent broker";
  EXPECT_GE(kept, kAfterLoss);
  // The loss is logged from the queue's notification thread, a moment after it is counted.
  EXPECT_TRUE(WaitUntil([&] { return log_.Count("AMQP Lost错误: ") > 0; }, 30s)) << log_.Text();
  EXPECT_EQ(log_.Count("AMQP Lost错误: "), 1u) << log_.Text();

  ASSERT_TRUE(recorder_->WaitFor(2, 60s));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"lost", "connect"}));
  const int last = published.load() - 1;
  ASSERT_TRUE(WaitUntil([&] {
    for (const AmqpDelivery& d : consumer.Received()) {
      if (d.body.starts_with(std::to_string(last) + ":")) return true;
    }
    return false;
  }, 30s));
  std::set<int> seen;
  for (const AmqpDelivery& d : consumer.Received()) {
    if (d.body != "before") seen.insert(std::stoi(d.body.substr(0, d.body.find(':'))));
  }
  for (int i = first_after_loss; i <= last; ++i) EXPECT_TRUE(seen.contains(i)) << "lost " << i;
  ASSERT_TRUE(WaitUntil([&] { return counts.buffered.value() == 0; }));
  EXPECT_EQ(counts.published.value(), static_cast<std::uint64_t>(published.load()) + 1);
  EXPECT_EQ(counts.failed.value(), 0u);
  EXPECT_EQ(counts.dropped.value(), 0u);
}

TEST_F(RabbitOutageTest, ASubscriptionWhoseConnectionDiesIsReportedAsLostThenConnect) {
  Open();
  HandledLog log;
  Context ctx = WithExchange(exchange_).WithValue(kQueueKey, exchange_ + ".q");
  ASSERT_TRUE(mq_->Consume(ctx, {"data", "#"}, -1, log.handler()).has_value());
  ASSERT_EQ(relay_.Accepted(), 2u);  // the queue's connection, then the subscription's
  const std::size_t from = log_.Mark();
  relay_.Cut(1);
  ASSERT_TRUE(recorder_->WaitFor(2, 20s));
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"lost", "connect"}));
  EXPECT_EQ(log_.Count("AMQP 订阅中断", from), 1u);
  EXPECT_EQ(log_.Count("AMQP Lost错误", from), 0u);  // the queue's own connection lives on
  // Subscribing again, as an observer does from Connect, delivers again.
  ASSERT_TRUE(mq_->Consume(ctx, {"data", "#"}, -1, log.handler()).has_value());
  ASSERT_TRUE(mq_->Publish(ctx, {"data", "a"}, "again").has_value());
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.handled().at(0).payload, "again");
}

TEST(RabbitRestartTest, ConfirmedPublishingLosesNothingAcrossABrokerRestart) {
  TestRabbit broker;
  broker.Start();
  const LogCapture captured;
  Config settings = RabbitSettings(broker.Config());
  settings.Rabbit.Confirm = true;
  settings.Rabbit.Exchange = "restart";
  auto queue = NewMQ(settings);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  auto recorder = std::make_shared<Recorder>();
  queue->mq->Callback(recorder);
  RawAmqpConsumer consumer(broker.Config(), "restart", "#", /*reconnect=*/true);

  // Steady publishing from another thread, through the restart.
  std::atomic<bool> stop = false;
  std::atomic<int> published = 0;
  std::atomic<int> failed = 0;
  std::thread publisher([&] {
    for (int i = 0; !stop; ++i) {
      if (queue->mq->Publish(Context(), {"data", "p1"}, std::to_string(i))) {
        ++published;
      } else {
        ++failed;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(consumer.WaitFor(100));
  broker.Stop();
  EXPECT_TRUE(recorder->WaitFor(1, 60s));  // the queue has seen the loss
  broker.Start();
  // EXPECT, not ASSERT, while the publisher runs: it must be stopped and joined.
  EXPECT_TRUE(recorder->WaitFor(2, 60s));
  const int after_restart = published + 100;
  EXPECT_TRUE(WaitUntil([&] { return published >= after_restart; }, 60s));
  stop = true;
  publisher.join();
  queue->close();

  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(consumer.WaitFor(static_cast<std::size_t>(published.load()), 30s));
  std::set<std::string> bodies;
  for (const AmqpDelivery& d : consumer.Received()) bodies.insert(d.body);
  for (int i = 0; i < published; ++i) EXPECT_TRUE(bodies.contains(std::to_string(i))) << "lost " << i;
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"lost", "connect"}));
  EXPECT_EQ(captured.Count("AMQP Lost错误: "), 1u);
  EXPECT_GE(captured.Count("AMQP 已连接"), 2u);
}

}  // namespace
}  // namespace rowcast::mq
