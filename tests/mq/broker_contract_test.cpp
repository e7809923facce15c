// What every broker's queue promises a subscriber, run over MQTT and AMQP
// (the shared servers of scripts/services.sh) and Kafka (a kafka-sim of the
// test's own). Each broker supplies its addressing: what a broker alone
// does stays in its own test file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "amqp_test_support.h"
#include "handled_log.h"
#include "kafka_test_support.h"
#include "mq_test_support.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/amqp/queue.h"

namespace rowcast::mq {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using rowcast::testing::Handled;
using rowcast::testing::HandledLog;

constexpr const char* kProbe = "probe";

struct Broker {
  std::string name;
  std::string separator;  // between the parts of a topic
  // The first part of every topic of a test whose names start with `prefix`.
  std::function<std::string(const std::string& prefix)> root;
  // Settings of a queue; `group` names a Kafka consumer group.
  std::function<Config(const KafkaSim* sim, const std::string& group)> settings;
  // The request context of a subscription named `name` (AMQP: its exchange
  // and queue).
  std::function<Context(const std::string& prefix, const std::string& name)> context;
  // A filter "<root> / any one part / any parts" in the broker's wildcards.
  std::vector<std::string> (*wildcards)(const std::string& root);
  std::string elsewhere;  // a first part no test subscribes to
  bool kafka = false;     // a queue is one consumer group: one subscription each
  std::vector<std::string> refused;  // parts whose publish the queue refuses
};

void PrintTo(const Broker& broker, std::ostream* out) { *out << broker.name; }

Broker Mqtt() {
  return {
      .name = "mqtt",
      .separator = "/",
      .root = [](const std::string& prefix) { return prefix; },
      .settings =
          [](const KafkaSim*, const std::string&) {
            Config c;
            c.Type = "mqtt";
            c.MQTT = SharedBroker();
            return c;
          },
      .context = [](const std::string&, const std::string&) { return Context(); },
      .wildcards = [](const std::string& root) { return std::vector<std::string>{root, "+", "#"}; },
      .elsewhere = "other",
      .refused = {},  // the empty topic
  };
}

Broker Amqp() {
  return {
      .name = "amqp",
      .separator = ".",
      .root = [](const std::string&) { return std::string("data"); },
      .settings =
          [](const KafkaSim*, const std::string&) {
            Config c;
            c.Type = "rabbit";
            c.Rabbit = SharedRabbit();
            return c;
          },
      .context =
          [](const std::string& prefix, const std::string& name) {
            return Context().WithValue(kExchangeKey, prefix).WithValue(kQueueKey, prefix + "." + name);
          },
      .wildcards = [](const std::string& root) { return std::vector<std::string>{root, "*", "#"}; },
      .elsewhere = "other",
      .refused = {std::string(300, 'r')},  // longer than a routing key may be
  };
}

Broker Kafka() {
  return {
      .name = "kafka",
      .separator = "/",
      .root = [](const std::string&) { return std::string("data"); },
      .settings =
          [](const KafkaSim* sim, const std::string& group) {
            Config c;
            c.Type = "kafka";
            c.Kafka = sim->Config(group);
            return c;
          },
      .context = [](const std::string&, const std::string&) { return Context(); },
      .wildcards = [](const std::string& root) { return std::vector<std::string>{root, "+", "#"}; },
      .elsewhere = "logs",  // a topic of the cluster
      .kafka = true,
      .refused = {},  // no topic
  };
}

// What a handler got, without the probes of Subscribe.
std::vector<Handled> Received(const HandledLog& log) {
  std::vector<Handled> out;
  for (const Handled& h : log.handled()) {
    if (!h.payload.starts_with(kProbe)) out.push_back(h);
  }
  return out;
}

class BrokerContract : public ::testing::TestWithParam<Broker> {
 protected:
  void SetUp() override {
    if (broker().kafka) sim_.emplace(3, 3, std::vector<std::string>{"data", "logs"});
  }
  // Queues go while their cluster still runs.
  void TearDown() override {
    for (Queue& q : queues_) q.close();
    queues_.clear();
  }

  const Broker& broker() const { return GetParam(); }
  std::string Topic(const std::vector<std::string>& parts) const {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : broker().separator) + part;
    return text;
  }

  // A queue of its own; each is a consumer group of its own on Kafka.
  MQ& Open() {
    auto queue = NewMQ(broker().settings(sim_ ? &*sim_ : nullptr, "group-" + std::to_string(queues_.size())));
    if (!queue) throw std::runtime_error(queue.error().text());
    queues_.push_back(*queue);
    return *queue->mq;
  }

  // Subscribes `log` to `filter`, then publishes probes under `probe` until
  // one arrives: a new Kafka group reads from the newest offset it looks up
  // only once its partitions are assigned.
  void Subscribe(MQ& mq, const Context& ctx, const std::vector<std::string>& filter, int split, HandledLog& log,
                 const std::vector<std::string>& probe) {
    ASSERT_TRUE(mq.Consume(ctx, filter, split, log.handler()).has_value());
    for (int i = 0; i < 200; ++i) {
      const std::string payload = kProbe + std::to_string(i);
      ASSERT_TRUE(mq.Publish(ctx, probe, payload).has_value());
      if (log.WaitForPayload(payload, 300ms)) return;
    }
    FAIL() << "the subscription never received a probe";
  }

  std::optional<KafkaSim> sim_;
  std::vector<Queue> queues_;
};

// A wildcard subscription gets what matches, its topic split at the
// separator into at most `split` parts; what does not match stays away.
TEST_P(BrokerContract, ConsumeDeliversWhatMatchesWithItsTopicSplit) {
  for (int split : {2, -1, 0, 1}) {
    SCOPED_TRACE(split);
    const std::string prefix = UniquePrefix();
    const std::string root = broker().root(prefix);
    const std::vector<std::string> topic{root, "b", "c"};
    const std::map<int, std::vector<std::string>> want = {
        {2, {root, "b" + broker().separator + "c"}}, {-1, topic}, {0, {}}, {1, {Topic(topic)}}};
    MQ& mq = Open();
    const Context ctx = broker().context(prefix, "q");
    HandledLog log;
    Subscribe(mq, ctx, broker().wildcards(root), split, log, {root, kProbe, "x"});
    // Published first, so that it would have come before the match.
    ASSERT_TRUE(mq.Publish(ctx, {broker().elsewhere, root}, "not for us").has_value());
    ASSERT_TRUE(mq.Publish(ctx, topic, "sample").has_value());
    ASSERT_TRUE(log.WaitForPayload("sample"));
    const std::vector<Handled> handled = Received(log);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].topic, Topic(topic));
    EXPECT_EQ(handled[0].parts, want.at(split));
    EXPECT_EQ(handled[0].payload, "sample");
    ASSERT_TRUE(mq.UnSubscription(ctx, broker().wildcards(root)).has_value());
  }
}

// After UnSubscription returns, nothing more reaches its handler; another
// subscription, of the same queue where the broker allows it, goes on.
TEST_P(BrokerContract, UnSubscriptionEndsDelivery) {
  const std::string prefix = UniquePrefix();
  const std::string root = broker().root(prefix);
  const std::vector<std::string> gone_topic{root, "gone"}, kept_topic{root, "kept"};
  MQ& gone_queue = Open();
  MQ& kept_queue = broker().kafka ? Open() : gone_queue;
  const Context gone_ctx = broker().context(prefix, "gone"), kept_ctx = broker().context(prefix, "kept");
  HandledLog gone, kept;
  Subscribe(gone_queue, gone_ctx, gone_topic, -1, gone, gone_topic);
  Subscribe(kept_queue, kept_ctx, kept_topic, -1, kept, kept_topic);
  ASSERT_TRUE(gone_queue.Publish(gone_ctx, gone_topic, "before").has_value());
  ASSERT_TRUE(gone.WaitForPayload("before"));

  ASSERT_TRUE(gone_queue.UnSubscription(gone_ctx, gone_topic).has_value());
  // The broker takes one client's messages in order: once "after" went
  // nowhere, "kept" shows the broker has dealt with it.
  ASSERT_TRUE(gone_queue.Publish(gone_ctx, gone_topic, "after").has_value());
  ASSERT_TRUE(gone_queue.Publish(kept_ctx, kept_topic, "kept").has_value());
  ASSERT_TRUE(kept.WaitForPayload("kept"));
  const std::vector<Handled> handled = Received(gone);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].payload, "before");
}

// The counters on a broker that answers: what it took is published (once it
// acknowledged, where it does), a refused publish is failed, nothing is left
// buffered, in flight or dropped.
TEST_P(BrokerContract, CountersFollowTheirDefinitions) {
  const std::string prefix = UniquePrefix();
  const std::vector<std::string> topic{broker().root(prefix), "p", "t"};
  MQ& mq = Open();
  const Context ctx = broker().context(prefix, "q");
  // A subscription makes sure the addressing exists (AMQP: the exchange).
  // Its handler holds nothing: deliveries may still run after the test.
  Handler ignore = [](std::string_view, const std::vector<std::string>&, std::string_view) {};
  ASSERT_TRUE(mq.Consume(ctx, broker().wildcards(topic[0]), -1, ignore).has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mq.Publish(ctx, topic, "m" + std::to_string(i)).has_value());
  ASSERT_FALSE(mq.Publish(ctx, broker().refused, "refused").has_value());
  const QueueCounters& counts = mq.counters();
  ASSERT_TRUE(WaitUntil([&] { return counts.published.value() == 3u && counts.in_flight.value() == 0; }))
      << counts.published.value();
  EXPECT_EQ(counts.failed.value(), 1u);
  EXPECT_EQ(counts.dropped.value(), 0u);
  EXPECT_EQ(counts.buffered.value(), 0);
  EXPECT_EQ(counts.connected.value(), 1);
  ASSERT_TRUE(mq.UnSubscription(ctx, broker().wildcards(topic[0])).has_value());
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerContract, ::testing::Values(Mqtt(), Amqp(), Kafka()),
                         [](const ::testing::TestParamInfo<Broker>& param) { return param.param.name; });

}  // namespace
}  // namespace rowcast::mq
