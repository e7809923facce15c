// What every broker's queue promises with the store on disk set, while its
// broker is away: MQTT at QoS 1 (a mosquitto of the test's own, stopped and
// started), AMQP with publisher confirms (the shared RabbitMQ behind a relay
// that cuts and refuses connections) and Kafka (a kafka-sim whose brokers go
// down and up). What is published meanwhile goes to the store, not memory,
// and arrives in order once the broker is back; what a closed queue left in
// the store is sent first by the next queue on the same directory; a queue
// opened while its broker is away connects once it comes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amqp_test_support.h"
#include "kafka_test_support.h"
#include "mq_test_support.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {
namespace {

using namespace testing;

constexpr std::size_t kKept = 500;

// One broker as these tests need it: settings of a queue reaching it, an
// outage and its end, and what a reader of its own got, in order.
class Side {
 public:
  virtual ~Side() = default;
  virtual Config Settings() = 0;
  virtual void GoAway() = 0;
  virtual void ComeBack() = 0;
  virtual std::vector<std::string> Received(std::size_t count) = 0;
  // The parts every message is published on: one MQTT topic, one AMQP
  // routing key, one Kafka key (and so one partition).
  const std::vector<std::string> parts{"data", "k"};
};

class MqttSide : public Side {
 public:
  MqttSide() {
    broker_.Start();
    reader_ = std::make_unique<RawSubscriber>(broker_.Address(), UniquePrefix());
    reader_->Subscribe("data/#", 1);
  }
  Config Settings() override {
    Config c;
    c.Type = "mqtt";
    c.MQTT = broker_.Config();
    c.MQTT.QoS = 1;
    return c;
  }
  void GoAway() override { broker_.Stop(); }  // SIGTERM: the subscriber's session is saved
  void ComeBack() override { broker_.Start(); }
  std::vector<std::string> Received(std::size_t count) override {
    std::vector<std::string> out;
    for (const Delivery& d : reader_->WaitFor(count, 60s)) out.push_back(d.payload);
    return out;
  }

 private:
  TestBroker broker_;
  std::unique_ptr<RawSubscriber> reader_;
};

class AmqpSide : public Side {
 public:
  AmqpSide() : reader_(SharedRabbit(), exchange_, "#") {}
  Config Settings() override {
    Config c;
    c.Type = "rabbit";
    c.Rabbit = relay_.Through(SharedRabbit());
    c.Rabbit.Exchange = exchange_;
    c.Rabbit.Confirm = true;
    return c;
  }
  void GoAway() override {
    relay_.Refuse(true);
    relay_.CutAll();
  }
  void ComeBack() override { relay_.Refuse(false); }
  std::vector<std::string> Received(std::size_t count) override {
    reader_.WaitFor(count, 60s);
    std::vector<std::string> out;
    for (const AmqpDelivery& d : reader_.Received()) out.push_back(d.body);
    return out;
  }

 private:
  TcpRelay relay_{SharedRabbit()};
  const std::string exchange_ = UniquePrefix();
  RawAmqpConsumer reader_;
};

class KafkaSide : public Side {
 public:
  KafkaSide() : sim_(3, 3, {"data"}) {}
  Config Settings() override {
    Config c;
    c.Type = "kafka";
    c.Kafka = sim_.Config();
    return c;
  }
  void GoAway() override { sim_.BrokersDown(); }
  void ComeBack() override { sim_.BrokersUp(); }
  std::vector<std::string> Received(std::size_t count) override {
    RawKafkaReader reader(sim_.bootstrap(), "data", 3);
    std::vector<std::string> out;
    for (const KafkaRecord& r : reader.Read(count, 60s)) out.push_back(r.value);
    return out;
  }

 private:
  KafkaSim sim_;
};

struct Broker {
  std::string name;
  std::function<std::unique_ptr<Side>()> make;
  // Whether a queue opens while its broker is away (Kafka's asks the
  // cluster for its metadata first).
  bool opens_unconnected = true;
};

void PrintTo(const Broker& broker, std::ostream* out) { *out << broker.name; }

std::vector<std::string> Numbered(const std::string& stem, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

class StoreOutageContract : public ::testing::TestWithParam<Broker> {
 protected:
  // First member: it outlives the queues, whose threads log until they close.
  LogCapture log_;

  void SetUp() override { side_ = GetParam().make(); }
  void TearDown() override {
    for (Queue& q : queues_) q.close();
  }

  MQ& Open() {
    Config settings = side_->Settings();
    settings.Buffer.Dir = dir_ / "outbox";
    auto queue = NewMQ(settings);
    if (!queue) throw std::runtime_error(queue.error().text());
    queues_.push_back(*queue);
    return *queue->mq;
  }
  void PublishAll(MQ& mq, const std::vector<std::string>& payloads) {
    for (const std::string& p : payloads) ASSERT_TRUE(mq.Publish(Context(), side_->parts, p).has_value()) << p;
  }
  // Takes the broker away and waits until the queue knows.
  void Outage(MQ& mq) {
    side_->GoAway();
    ASSERT_TRUE(WaitUntil([&] { return mq.counters().connected.value() == 0; }, 90s)) << "the outage went unnoticed";
  }

  TempDir dir_;
  std::unique_ptr<Side> side_;
  std::vector<Queue> queues_;
};

// Kept on disk while the broker is away, counted as stored and buffered,
// not published; sent in order, before newer ones, once it is back.
TEST_P(StoreOutageContract, WhatThePublishersGaveMeanwhileIsKeptOnDiskAndArrivesInOrder) {
  MQ& mq = Open();
  const QueueCounters& counts = mq.counters();
  ASSERT_TRUE(mq.Publish(Context(), side_->parts, "before").has_value());
  ASSERT_TRUE(WaitUntil([&] { return counts.published.value() == 1u; }, 30s));
  Outage(mq);
  const std::vector<std::string> kept = Numbered("kept", kKept);
  PublishAll(mq, kept);
  EXPECT_EQ(counts.stored.value(), static_cast<std::int64_t>(kKept));
  EXPECT_EQ(counts.buffered.value(), static_cast<std::int64_t>(kKept));
  EXPECT_GT(counts.stored_bytes.value(), static_cast<std::int64_t>(kKept * 4));
  EXPECT_GT(counts.stored_oldest_ms.value(), 0);
  EXPECT_EQ(counts.published.value(), 1u);

  side_->ComeBack();
  ASSERT_TRUE(WaitUntil([&] { return counts.published.value() == kKept + 1; }, 90s)) << counts.published.value();
  ASSERT_TRUE(mq.Publish(Context(), side_->parts, "after").has_value());
  std::vector<std::string> want{"before"};
  want.insert(want.end(), kept.begin(), kept.end());
  want.push_back("after");
  EXPECT_EQ(side_->Received(want.size()), want);
  ASSERT_TRUE(WaitUntil([&] { return counts.published.value() == kKept + 2; }, 30s));
  EXPECT_EQ(counts.stored.value(), 0);
  EXPECT_EQ(counts.buffered.value(), 0);
  EXPECT_EQ(counts.stored_oldest_ms.value(), 0);
  EXPECT_EQ(counts.dropped.value(), 0u);
  EXPECT_EQ(counts.failed.value(), 0u);
  EXPECT_GE(counts.replayed.value(), kKept);
}

// A queue closed while its broker is away leaves what it kept in the store;
// the next queue on the directory, once the first has gone, sends that
// first, then what it is given.
TEST_P(StoreOutageContract, WhatAClosedQueueLeftIsSentFirstByTheNextOne) {
  MQ& first = Open();
  Outage(first);
  const std::vector<std::string> left = Numbered("left", kKept);
  PublishAll(first, left);
  queues_.back().close();
  ASSERT_TRUE(log_.WaitForText("条缓存消息留在磁盘缓存"));
  // The store's lock goes with the queue, as with the process that held it.
  queues_.pop_back();

  side_->ComeBack();
  MQ& next = Open();
  ASSERT_TRUE(log_.WaitForText("上次留下 " + std::to_string(kKept) + " 条消息, 连接后先发送")) << log_.Text();
  ASSERT_TRUE(next.Publish(Context(), side_->parts, "after").has_value());
  std::vector<std::string> want = left;
  want.push_back("after");
  EXPECT_EQ(side_->Received(want.size()), want);
  ASSERT_TRUE(WaitUntil([&] { return next.counters().published.value() == kKept + 1; }, 30s));
  EXPECT_EQ(next.counters().stored.value(), 0);
  EXPECT_EQ(next.counters().dropped.value(), 0u);
}

// A queue opened while its broker is away starts unconnected, keeps what it
// is given in the store and connects once the broker comes.
TEST_P(StoreOutageContract, AQueueOpenedWhileTheBrokerIsAwayConnectsOnceItComes) {
  if (!GetParam().opens_unconnected) GTEST_SKIP() << "opening needs the broker";
  side_->GoAway();
  MQ& mq = Open();
  const QueueCounters& counts = mq.counters();
  EXPECT_EQ(counts.connected.value(), 0);
  const std::vector<std::string> kept = Numbered("kept", kKept);
  PublishAll(mq, kept);
  EXPECT_EQ(counts.stored.value(), static_cast<std::int64_t>(kKept));
  side_->ComeBack();
  EXPECT_EQ(side_->Received(kept.size()), kept);
  ASSERT_TRUE(WaitUntil([&] { return counts.published.value() == kKept; }, 30s));
  EXPECT_EQ(counts.connected.value(), 1);
  EXPECT_EQ(counts.stored.value(), 0);
  EXPECT_EQ(counts.dropped.value(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Brokers, StoreOutageContract,
    ::testing::Values(Broker{"mqtt_qos1", [] { return std::unique_ptr<Side>(std::make_unique<MqttSide>()); }},
                      Broker{"amqp_confirmed", [] { return std::unique_ptr<Side>(std::make_unique<AmqpSide>()); }},
                      Broker{"kafka", [] { return std::unique_ptr<Side>(std::make_unique<KafkaSide>()); }, false}),
    [](const ::testing::TestParamInfo<Broker>& param) { return param.param.name; });

}  // namespace
}  // namespace rowcast::mq
