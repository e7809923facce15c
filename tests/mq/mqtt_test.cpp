// The MQTT back end against the shared test broker: type selection, topics,
// payload bytes, subscriptions, login errors and clean-up.
#include <mosquitto.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "handled_log.h"
#include "mq_test_support.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt/queue.h"

namespace rowcast::mq {
namespace {

using namespace testing;

// Only the type varies between callers; the MQTT part holds the shared broker's settings whatever
// the type is.
Config MqttSettings(std::string type = "mqtt") {
  Config c;
  c.Type = std::move(type);
  c.MQTT = SharedBroker();
  return c;
}

using rowcast::testing::HandledLog;
using rowcast::testing::TestServers;

// Each pass closes its queue before the next one opens, so the spellings are tried one after
// another on the same broker.
TEST(NewMQTest, MqttTypeIsMatchedWithoutCase) {
  for (const char* type : {"MQTT", "Mqtt", "mqtt"}) {
    auto queue = NewMQ(MqttSettings(type));
    ASSERT_TRUE(queue.has_value()) << type << ": " << queue.error().text();
    EXPECT_NE(queue->mq, nullptr);
    queue->close();
  }
}

TEST(NewMQTest, OtherTypesFail) {
  // The trailing space in "mqtt " shows that the type is compared untrimmed, and the empty string
  // that no back end is chosen by default.
  const std::map<std::string, std::string> cases = {
      {"rabbitmq", "未知mq类型"},
      {"", "未知mq类型"},
      {"mqtt ", "未知mq类型"},
      {"Kafka", "kafka地址为空"},  // the Kafka back end, with no brokers set
  };
  for (const auto& [type, want] : cases) {
    auto queue = NewMQ(MqttSettings(type));
    ASSERT_FALSE(queue.has_value()) << type;
    EXPECT_EQ(queue.error().text(), want) << type;
  }
}

TEST(NewMQTest, LoginRefusedIsTheClientsError) {
  Config c = MqttSettings();
  // Only the password differs from the shared settings, so the address still answers and the error
  // comes from the broker's reply to the login.
  c.MQTT.Password = "wrong";
  auto queue = NewMQ(c);
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().text(), mosquitto_connack_string(5));  // "Connection Refused: not authorised."
}

TEST(NewMQTest, UnreachableBrokerFailsAtOnce) {
  int port;
  {
    FakeBroker closed;  // a free port, closed again: nothing listens there
    port = closed.port();
  }
  // Host and port are both replaced, so the attempt goes to the port just released and not to the
  // shared broker.
  Config c = MqttSettings();
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = port;
  auto queue = NewMQ(c);
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().text(), "Connection refused");
}

TEST(NewMQTest, InvalidSettingsAreRefused) {
  struct Case {
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*set)(MQTTConfig&);
    std::string want;
  };
  // Each case breaks one field of otherwise unchanged settings, with a value just outside its
  // range: 2 above 1, 6 above 5, 4 below 5.
  const Case cases[] = {
      {[](MQTTConfig& m) { m.QoS = 2; }, "mq.mqtt.qos 无效: 2 (应为 0 或 1)"},
      {[](MQTTConfig& m) { m.ProtocolVersion = 6; }, "mq.mqtt.protocolVersion 无效: 6 (应为 3、4 或 5)"},
      {[](MQTTConfig& m) { m.KeepAlive = 4; }, "mq.mqtt.keepAlive 无效: 4 (应为 5 到 65535 秒)"},
  };
  for (const Case& c : cases) {
    Config settings = MqttSettings();
    c.set(settings.MQTT);
    auto queue = NewMQ(settings);
    ASSERT_FALSE(queue.has_value()) << c.want;
    EXPECT_EQ(queue.error().text(), c.want);
  }
}

TEST(NewMQTest, PortOutsideTheTcpRangeIsRefused) {
  // Port 0 would otherwise make libmosquitto treat the host as a Unix socket path.
  const std::int64_t ports[] = {0, -1, -1883, 65536, 100000, std::numeric_limits<std::int64_t>::max()};
  // The range has to be checked on the full 64-bit value: cut to 16 bits, 65536 would become 0 and
  // 100000 would become 34464, a usable port. The error repeats the number as it was given.
  for (std::int64_t port : ports) {
    Config settings = MqttSettings();
    settings.MQTT.Port = port;
    auto queue = NewMQ(settings);
    ASSERT_FALSE(queue.has_value()) << port;
    EXPECT_EQ(queue.error().text(), fmt::format("mq.mqtt.port 无效: {} (应为 1 到 65535)", port));
  }
}

// Each test gets a queue of its own, but the broker is shared, so tests stay apart only by
// building their topics and filters on prefix_.
class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto queue = NewMQ(MqttSettings());
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    mq_ = queue->mq;
    clean_up_ = queue->close;
    prefix_ = UniquePrefix();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed an assertion; clean_up_ is then still empty,
    // and calling it would throw.
    if (clean_up_) clean_up_();
  }

  std::shared_ptr<MQ> mq_;
  std::function<void()> clean_up_;
  std::string prefix_;
  Context ctx_;
};

TEST_F(MqttTest, PublishJoinsPartsAndKeepsPayloadBytes) {
  RawSubscriber sub(TestServers::FromEnvironment().mqtt());
  // Subscribed before the publish, because a message that is not retained does not reach a later
  // subscriber.
  sub.Subscribe(prefix_ + "/#");
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would end after the 7 bytes of the JSON object.
  const std::string payload("{\"v\":1}\0\xff\x01 end", 13);
  ASSERT_TRUE(mq_->Publish(ctx_, {prefix_, "p1", "t1", "d1"}, payload).has_value());
  ASSERT_GE(sub.WaitFor(1).size(), 1u);
  // The list is read again and must hold exactly one entry, since the wait above is also satisfied
  // by more.
  auto got = sub.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, prefix_ + "/p1/t1/d1");
  EXPECT_EQ(got[0].payload, payload) << Hex(got[0].payload);
  EXPECT_EQ(got[0].qos, 0);
  EXPECT_FALSE(got[0].retain);
}

TEST_F(MqttTest, PublishIsNotRetained) {
  ASSERT_TRUE(mq_->Publish(ctx_, {prefix_, "retained?"}, "first").has_value());
  // A subscriber that arrives later gets nothing retained, only what follows.
  RawSubscriber late(TestServers::FromEnvironment().mqtt());
  late.Subscribe(prefix_ + "/#");
  ASSERT_TRUE(mq_->Publish(ctx_, {prefix_, "retained?"}, "second").has_value());
  // "second" serves as the end mark: a retained "first" would have been sent on subscribing, so it
  // would already be in the list compared below.
  ASSERT_TRUE(late.WaitForPayload("second"));
  EXPECT_EQ(late.Payloads(), std::vector<std::string>{"second"});
}

TEST_F(MqttTest, TopicsTheClientRefusesReturnItsError) {
  struct Case {
    std::vector<std::string> parts;
    int rc;
  };
  const Case cases[] = {
      {{}, MOSQ_ERR_INVAL},                                // the empty topic
      {{prefix_, "+"}, MOSQ_ERR_INVAL},                    // wildcards are for filters
      {{prefix_, "#"}, MOSQ_ERR_INVAL},
      {{prefix_, std::string("a\0b", 3)}, MOSQ_ERR_INVAL},  // would be cut at the NUL
      {{prefix_, "\xff"}, MOSQ_ERR_MALFORMED_UTF8},
  };
  // All cases share one queue, so a refused topic must not stop the next case from getting its own
  // error.
  for (const Case& c : cases) {
    Status s = mq_->Publish(ctx_, c.parts, "x");
    ASSERT_FALSE(s.has_value()) << c.parts.size();
    EXPECT_EQ(s.error().text(), mosquitto_strerror(c.rc));
  }
}

TEST_F(MqttTest, ConsumeAgainReplacesTheHandler) {
  HandledLog first, second;
  ASSERT_TRUE(mq_->Consume(ctx_, {prefix_, "x"}, -1, first.handler()).has_value());
  ASSERT_TRUE(mq_->Consume(ctx_, {prefix_, "x"}, -1, second.handler()).has_value());
  ASSERT_TRUE(mq_->Publish(ctx_, {prefix_, "x"}, "m").has_value());
  ASSERT_TRUE(second.WaitForPayload("m"));
  // Checked only once the second handler has the message; before that, an empty list would prove
  // nothing.
  EXPECT_TRUE(first.handled().empty());
}

TEST_F(MqttTest, InvalidFilterIsRefused) {
  HandledLog log;
  // In a filter "#" must fill a whole level, so "a#" is invalid where "a/#" would not be.
  Status s = mq_->Consume(ctx_, {prefix_, "a#"}, -1, log.handler());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), mosquitto_strerror(MOSQ_ERR_INVAL));
}

TEST_F(MqttTest, ConcurrentPublishersLoseNothingAndKeepEachOnesOrder) {
  RawSubscriber sub(TestServers::FromEnvironment().mqtt());
  sub.Subscribe(prefix_ + "/#");
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest may be captured by reference
    // because the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!mq_->Publish(ctx_, {prefix_, std::to_string(t)}, std::to_string(i)).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_GE(sub.WaitFor(kThreads * kEach, 20s).size(), kThreads * kEach) << sub.Received().size();
  std::map<std::string, int> next;
  // Threads interleave freely, so order is checked per topic, one topic per thread. next starts
  // each topic at 0 and expects 0, 1, 2 and so on: if "5" were lost, "6" would be compared with
  // "5" and fail.
  for (const Delivery& d : sub.Received()) {
    EXPECT_EQ(d.payload, std::to_string(next[d.topic]++)) << d.topic;
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(MqttTest, CleanUpSendsWhatWasPublishedThenRefuses) {
  RawSubscriber sub(TestServers::FromEnvironment().mqtt());
  sub.Subscribe(prefix_ + "/#");
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(mq_->Publish(ctx_, {prefix_, "n"}, std::to_string(i)).has_value());
  // Called straight after the last publish with no wait between, so the messages still under way
  // have to be sent by the clean-up itself.
  clean_up_();
  clean_up_();  // a second call does nothing
  ASSERT_GE(sub.WaitFor(kCount).size(), kCount) << sub.Received().size();
  // mq_ still shares ownership of the queue, so the object can be called after the clean-up and
  // answers with an error.
  Status after = mq_->Publish(ctx_, {prefix_, "n"}, "late");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), mosquitto_strerror(MOSQ_ERR_NO_CONN));
  HandledLog log;
  Status consume = mq_->Consume(ctx_, {prefix_, "n"}, -1, log.handler());
  ASSERT_FALSE(consume.has_value());
  EXPECT_EQ(consume.error().text(), mosquitto_strerror(MOSQ_ERR_NO_CONN));
}

TEST(MqttLogTest, FirstConnectionIsLogged) {
  // Created before the queue, so that the record of the first connection falls within the capture.
  const LogCapture captured;
  auto queue = NewMQ(MqttSettings());
  ASSERT_TRUE(queue.has_value());
  EXPECT_TRUE(captured.WaitForText("\"msg\":\"MQTT 已连接\""));
  queue->close();
  // Counted after the close, so a second record written at any time while the queue was open would
  // show.
  EXPECT_EQ(captured.Count("\"msg\":\"MQTT 已连接\""), 1u) << captured.Text();
}

}  // namespace
}  // namespace rowcast::mq
