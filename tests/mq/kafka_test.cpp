// The Kafka back end against librdkafka's mock cluster run as kafka-sim
// (real brokers on loopback ports): settings, topic and key folding, the
// partition each balancer picks, subscriptions and how they end, and
// publishing across a broker outage.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "handled_log.h"
#include "kafka_test_support.h"
#include "mq_test_support.h"
#include "ports.h"
#include "sdk/mq/kafka/queue.h"
#include "sdk/mq/kafka/balancer.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {
namespace {

using namespace testing;

// The configuration NewMQ takes: only the type and the Kafka section are set, so a test controls
// the back end wholly through KafkaConfig.
Config KafkaSettings(KafkaConfig kafka) {
  Config c;
  c.Type = "kafka";
  c.Kafka = std::move(kafka);
  return c;
}

using rowcast::testing::Handled;
using rowcast::testing::HandledLog;

// What the handler got, without the probes of WaitUntilConsuming.
std::vector<Handled> Received(const HandledLog& log) {
  std::vector<Handled> out;
  for (const Handled& h : log.handled()) {
    // A payload that begins with "probe" is dropped here, so the messages a test counts must be
    // named otherwise.
    if (!h.payload.starts_with("probe")) out.push_back(h);
  }
  return out;
}

// The key hashes in the table all have the top bit set, which is where Hash and ReferenceHash can
// part. For "logs", 0xcf02b886 is -821905274 as a signed number, whose magnitude leaves 2 modulo 3
// (Hash); with the top bit cleared it is 1325578374, which leaves 0 (ReferenceHash). The CRC-32 of
// "123456789" is 3421780262 unsigned, which leaves 2.
TEST(KafkaBalancerTest, PartitionOfEachBalancerForATableOfKeys) {
  // Expected values worked out independently (FNV-1a 32 and zlib's CRC-32).
  struct Case {
    const char* key;
    std::uint32_t fnv;
    std::int32_t hash, reference_hash, crc32;
  };
  const Case cases[] = {
      {"", 0x811c9dc5, 0, 2, 0},           {"a", 0xe40c292c, 0, 2, 0},
      {"p1/t1/d1", 0xa644100e, 1, 1, 0},   {"foobar", 0xbf9cf968, 0, 2, 2},
      {"logs", 0xcf02b886, 2, 0, 1},       {"device-42", 0xe9174b68, 1, 1, 0},
      {"123456789", 0xbb86b11c, 0, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fnv1a32(c.key), c.fnv) << c.key;
    EXPECT_EQ(HashPartition(BalancerNamed("Hash"), c.key, 3), c.hash) << c.key;
    // An unset balancer has to partition as Hash does, so settings that name none still keep equal
    // keys on one partition.
    EXPECT_EQ(HashPartition(BalancerNamed(""), c.key, 3), c.hash) << c.key;
    EXPECT_EQ(HashPartition(BalancerNamed("hash"), c.key, 3), c.hash) << c.key;  // names are case-sensitive
    EXPECT_EQ(HashPartition(BalancerNamed("ReferenceHash"), c.key, 3), c.reference_hash) << c.key;
    EXPECT_EQ(HashPartition(BalancerNamed("CRC32Balancer"), c.key, 3), c.crc32) << c.key;
  }
  // Round robin does not depend on the key, so the balancer itself is compared here and no
  // partition is.
  EXPECT_EQ(BalancerNamed("Murmur2Balancer"), Balancer::kRoundRobin);
}

// The table pins the accepted shape: a version that begins with 0 has four numbers, a later one
// exactly three, with no prefix and no empty number. An empty string leaves the version unset and
// is accepted. The rejected text is quoted in the error.
TEST(KafkaSettingsTest, VersionsAndBrokersAreChecked) {
  struct Case {
    std::string version;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"2.8.1", ""},
      {"0.11.0.2", ""},
      {"1.0.0", ""},
      {"2.8", "解析kafka的version错误:invalid version `2.8`"},
      {"0.11.0", "解析kafka的version错误:invalid version `0.11.0`"},
      {"1.0.0.0", "解析kafka的version错误:invalid version `1.0.0.0`"},
      {"v2.8.1", "解析kafka的version错误:invalid version `v2.8.1`"},
      {"2..1", "解析kafka的version错误:invalid version `2..1`"},
  };
  // Construction contacts the brokers, so the accepted versions need a running cluster.
  KafkaSim sim(1, 1, {"data"});
  for (const Case& c : cases) {
    KafkaConfig k = sim.Config();
    k.Version = c.version;
    auto queue = NewMQ(KafkaSettings(k));
    if (c.want.empty()) {
      ASSERT_TRUE(queue.has_value()) << c.version << ": " << queue.error().text();
      // Publishing shows that the client works with the version, not merely that the text was
      // parsed.
      ASSERT_TRUE(queue->mq->Publish(Context(), {"data", "v"}, c.version).has_value()) << c.version;
      // This test has no fixture to close its queues, so each one is closed before the next is
      // opened and before the cluster goes.
      queue->close();
    } else {
      ASSERT_FALSE(queue.has_value()) << c.version;
      EXPECT_EQ(queue.error().text(), c.want);
    }
  }
  auto none = NewMQ(KafkaSettings(KafkaConfig{}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "kafka地址为空");
}

TEST(KafkaSettingsTest, UnreachableBrokersFailTheConstruction) {
  KafkaConfig k;
  // A loopback port number picked as free, so that no broker answers there.
  k.Brokers = {"127.0.0.1:" + std::to_string(rowcast::testing::FreeLoopbackPort())};
  auto queue = NewMQ(KafkaSettings(k));
  ASSERT_FALSE(queue.has_value());
  // Only the prefix is compared; what follows it is shown on failure but not pinned.
  EXPECT_TRUE(queue.error().text().starts_with("创建kafka客户端错误:")) << queue.error().text();
}

// Each test gets a cluster of its own with three brokers and three partitions per topic. Queues
// come from Open, which records them so that TearDown can close them while the cluster still runs;
// Subscribe and WaitUntilConsuming then bring a subscription to the point where messages can be
// relied on to arrive.
class KafkaTest : public ::testing::Test {
 protected:
  KafkaTest() : sim_(3, 3, {"data", "logs"}) {}
  void TearDown() override { CloseQueues(); }
  // Also called from test bodies: locals such as a handler's log or a second cluster are destroyed
  // before TearDown runs, so a queue that uses them has to be closed earlier.
  void CloseQueues() {
    for (auto& q : queues_) q.close();
    // Emptying the list makes a second call do nothing, so TearDown may follow an early
    // CloseQueues.
    queues_.clear();
  }
  std::shared_ptr<MQ> Open(KafkaConfig k) {
    auto queue = NewMQ(KafkaSettings(std::move(k)));
    // Open returns a value, and the ASSERT macros work only in functions returning void, so a
    // failure is thrown and ends the test that way.
    if (!queue) throw std::runtime_error(queue.error().text());
    // The test holds only the MQ; the copy kept here holds the close function needed at the end.
    queues_.push_back(*queue);
    return queue->mq;
  }
  // Subscribes and waits until the group has assigned partitions.
  void Subscribe(MQ& mq, const Context& ctx, std::vector<std::string> parts, int split, Handler handler) {
    // Capturing starts before Consume, or a setup line logged at once by the consumer could be
    // missed. The 30 seconds leave time for joining the group.
    const LogCapture captured;
    ASSERT_TRUE(mq.Consume(ctx, parts, split, std::move(handler)).has_value());
    ASSERT_TRUE(captured.WaitForText("kafka handler setup,topic:", 0, 30s));
  }
  // A new group starts at the newest offset, which its consumer looks up
  // only after the assignment: publishes `probe` until `log` has one, so
  // that later messages are surely read.
  static void WaitUntilConsuming(MQ& mq, const std::vector<std::string>& probe, HandledLog& log) {
    // Each round publishes a payload with its own number and waits 300 ms for exactly that one, so
    // the loop gives up after some 30 seconds. `probe` must match the subscription's own pattern,
    // or no round can succeed.
    for (int i = 0; i < 100; ++i) {
      const std::string payload = "probe" + std::to_string(i);
      ASSERT_TRUE(mq.Publish(Context(), probe, payload).has_value());
      if (log.WaitForPayload(payload, 300ms)) return;
    }
    FAIL() << "the subscription never received a probe";
  }

  // Declared before queues_, so it is destroyed after them.
  KafkaSim sim_;
  std::vector<Queue> queues_;
};

// The first part is the Kafka topic, and the others joined with "/" are the key: {"data", "p1",
// "t1", "d1"} arrives in "data" under "p1/t1/d1". A topic that stands alone is its own key, as
// "logs" shows. Without parts there is no topic, and the publish is refused.
TEST_F(KafkaTest, PartsFoldIntoTopicAndKey) {
  auto mq = Open(sim_.Config());
  ASSERT_TRUE(mq->Publish(Context(), {"data", "p1", "t1", "d1"}, "point").has_value());
  ASSERT_TRUE(mq->Publish(Context(), {"logs"}, "log line").has_value());
  auto empty = mq->Publish(Context(), {}, "x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "topic为空");
  // The readers start at the beginning of each partition, so they may be created after the
  // publishes.
  RawKafkaReader data(sim_.bootstrap(), "data", 3);
  RawKafkaReader logs(sim_.bootstrap(), "logs", 3);
  auto d = data.Read(1);
  auto l = logs.Read(1);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(d[0].key, "p1/t1/d1");
  EXPECT_EQ(d[0].value, "point");
  EXPECT_EQ(l[0].key, "logs");
  EXPECT_EQ(l[0].value, "log line");
}

TEST_F(KafkaTest, EachBalancerPicksItsPartition) {
  struct Case {
    const char* balancer;
    std::vector<std::int32_t> want;  // for the keys a, logs, foobar, a, a, a
  };
  // With Hash, "a" and "foobar" share partition 0 and "logs" goes to 2, the values in the table of
  // KafkaBalancerTest. The round robin row starts at 0 again because each case opens a queue of
  // its own.
  const Case cases[] = {
      {"Hash", {0, 2, 0, 0, 0, 0}},
      {"ReferenceHash", {2, 0, 2, 2, 2, 2}},
      {"CRC32Balancer", {0, 1, 2, 0, 0, 0}},
      {"Murmur2Balancer", {0, 1, 2, 0, 1, 2}},  // round robin: equal keys in turn
      {"", {0, 2, 0, 0, 0, 0}},
  };
  // The cases share one topic and one reader, which keeps what it has read: Read is asked for 6
  // records, then 12, and so on up to 30.
  std::size_t total = 0;
  RawKafkaReader reader(sim_.bootstrap(), "data", 3);
  for (const Case& c : cases) {
    KafkaConfig k = sim_.Config();
    k.Balancer = c.balancer;
    k.Partition = 2;  // never overrides the balancer
    auto mq = Open(k);
    const char* keys[] = {"a", "logs", "foobar", "a", "a", "a"};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      // The value carries the balancer's name and the index, since the key alone could not tell
      // the four messages with key "a" apart, nor one case from the next.
      ASSERT_TRUE(mq->Publish(Context(), {"data", keys[i]}, std::string(c.balancer) + "#" + std::to_string(i)));
    }
    total += std::size(keys);
    auto records = reader.Read(total);
    ASSERT_EQ(records.size(), total);
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      const std::string value = std::string(c.balancer) + "#" + std::to_string(i);
      // Records of different partitions arrive in no fixed order, so each is looked up by its
      // value and not by its position.
      auto it = std::find_if(records.begin(), records.end(), [&](const KafkaRecord& r) { return r.value == value; });
      ASSERT_NE(it, records.end());
      EXPECT_EQ(it->partition, c.want[i]) << c.balancer << " key " << keys[i] << " #" << i;
    }
  }
}

TEST_F(KafkaTest, PublishesFromSeveralThreadsAreInFlightTogether) {
  auto mq = Open(sim_.Config());
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  // Failures are counted and checked after the join, since an ASSERT inside a thread would leave
  // only that thread's function.
  std::atomic<int> failed = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!mq->Publish(Context(), {"data", "t" + std::to_string(t)}, std::to_string(i))) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  RawKafkaReader reader(sim_.bootstrap(), "data", 3);
  // 8 threads with 200 messages each make 1600 records; if fewer arrive, Read returns at its
  // time-out and the sizes differ.
  EXPECT_EQ(reader.Read(kThreads * kEach).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(KafkaTest, SubscribersMatchTopicTextWithWildcards) {
  KafkaSim single(1, 1, {"data"});  // one partition: messages keep their order
  KafkaConfig k = single.Config("group-plus");
  auto plus_queue = Open(k);
  // The two subscriptions need different groups: within one group the single partition would go to
  // only one of them.
  k.GroupID = "group-hash";
  auto hash_queue = Open(k);
  HandledLog plus, hash;
  Subscribe(*plus_queue, Context(), {"data", "+"}, 2, plus.handler());
  // The number after the pattern governs how the topic text is split for the handler: -1 yields
  // all four levels of "data/p1/t1/d1", and 0, further down, yields no parts at all.
  Subscribe(*hash_queue, Context(), {"data", "+", "#"}, -1, hash.handler());
  WaitUntilConsuming(*plus_queue, {"data", "probe"}, plus);
  // This probe needs a third level, since "data/+/#" does not match "data/probe".
  WaitUntilConsuming(*hash_queue, {"data", "probe", "x"}, hash);

  // Sent first into the only partition, the keyless message has already been passed over once
  // either wait below succeeds, so the size checks cover it without a pause.
  ProduceWithoutKey(single.bootstrap(), "data", "no key");
  ASSERT_TRUE(plus_queue->Publish(Context(), {"data", "p1"}, "one level").has_value());
  ASSERT_TRUE(plus_queue->Publish(Context(), {"data", "p1", "t1", "d1"}, "point").has_value());
  ASSERT_TRUE(plus.WaitForPayload("one level"));
  ASSERT_TRUE(hash.WaitForPayload("point"));

  // "data/+" sees only the one-level key; "data/+/#" the point, not the
  // keyless message ("data/"), and not "data/p1" ("#" after "/" needs the "/").
  std::vector<Handled> p = Received(plus);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].topic, "data/p1");
  EXPECT_EQ(p[0].parts, (std::vector<std::string>{"data", "p1"}));
  std::vector<Handled> h = Received(hash);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(h[0].parts, (std::vector<std::string>{"data", "p1", "t1", "d1"}));

  // A keyless message is the topic text "data/", which "data/#" matches.
  k.GroupID = "group-any";
  auto any_queue = Open(k);
  HandledLog any;
  Subscribe(*any_queue, Context(), {"data", "#"}, 0, any.handler());
  WaitUntilConsuming(*any_queue, {"data", "probe"}, any);
  ProduceWithoutKey(single.bootstrap(), "data", "no key again");
  ASSERT_TRUE(any.WaitForPayload("no key again"));
  EXPECT_EQ(Received(any).at(0).topic, "data/");
  EXPECT_TRUE(Received(any).at(0).parts.empty());
  // Keys are bytes: one that is not UTF-8 matches all the same.
  ASSERT_TRUE(any_queue->Publish(Context(), {"data", "p\xff\xfe"}, "not utf-8").has_value());
  ASSERT_TRUE(any.WaitForPayload("not utf-8"));
  // The log is in order of arrival, so the message just awaited is the last one.
  EXPECT_EQ(Received(any).back().topic, "data/p\xff\xfe");
  CloseQueues();  // while their cluster still runs
}

// A second consumer in the same group forces the partitions to be shared out anew, which ends the
// first one's session. Its observer is told "lost" and then "connect".
TEST_F(KafkaTest, ARebalanceEndsTheSessionAndTellsTheObservers) {
  auto first = Open(sim_.Config("group-rebalance"));
  auto recorder = std::make_shared<Recorder>();
  first->Callback(recorder);
  HandledLog log;
  Subscribe(*first, Context(), {"data", "#"}, -1, log.handler());
  // Capturing starts after the first subscription is set up, so the log text searched below begins
  // with the rebalance.
  const LogCapture captured;
  auto second = Open(sim_.Config("group-rebalance"));
  HandledLog other;
  ASSERT_TRUE(second->Consume(Context(), {"data", "#"}, -1, other.handler()).has_value());
  ASSERT_TRUE(recorder->WaitFor(2));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"lost", "connect"}));
  // The text is taken once both notifications are recorded. The four positions then prove the
  // order: the session is cleaned up, the stop is logged, and only afterwards are the observers
  // told.
  const std::string log_text = captured.Text();
  const std::size_t cleanup = log_text.find("kafka handler cleanup,topic:[data #],MemberID:");
  const std::size_t stop = log_text.find("订阅数据,发起停止,topic:[data #]");
  const std::size_t lost = log_text.find("lost callback");
  const std::size_t connect = log_text.find("connect callback");
  ASSERT_NE(cleanup, std::string::npos) << log_text;
  ASSERT_NE(stop, std::string::npos) << log_text;
  ASSERT_NE(lost, std::string::npos) << log_text;
  ASSERT_NE(connect, std::string::npos) << log_text;
  EXPECT_LT(cleanup, stop);
  EXPECT_LT(stop, lost);
  EXPECT_LT(lost, connect);
}

TEST_F(KafkaTest, EndOfTheRequestContextEndsTheSubscription) {
  auto mq = Open(sim_.Config("group-cancel"));
  auto recorder = std::make_shared<Recorder>();
  mq->Callback(recorder);
  auto [ctx, cancel] = Context().WithCancel();
  HandledLog log;
  Subscribe(*mq, ctx, {"data", "#"}, -1, log.handler());
  // Read before cancel, so the measured time includes the whole pause and cannot fall short of it.
  const auto started = std::chrono::steady_clock::now();
  cancel();
  ASSERT_TRUE(recorder->WaitFor(2));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);  // the pause before the notification
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"lost", "connect"}));
}

// Unlike a rebalance or a cancelled context, an UnSubscription is the caller's own wish, so the
// observers hear nothing. It names the subscription by the same parts that Consume was given.
TEST_F(KafkaTest, UnSubscriptionStopsTheSubscriptionQuietly) {
  auto mq = Open(sim_.Config("group-unsubscribe"));
  auto recorder = std::make_shared<Recorder>();
  mq->Callback(recorder);
  HandledLog log;
  Subscribe(*mq, Context(), {"data", "#"}, -1, log.handler());
  WaitUntilConsuming(*mq, {"data", "probe"}, log);
  ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, "before").has_value());
  ASSERT_TRUE(log.WaitForPayload("before"));
  ASSERT_TRUE(mq->UnSubscription(Context(), {"data", "#"}).has_value());
  ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, "after").has_value());
  std::this_thread::sleep_for(1500ms);  // a window in which "after" must NOT be handled
  // The one message is "before"; the probes are filtered out.
  EXPECT_EQ(Received(log).size(), 1u);
  EXPECT_TRUE(recorder->events().empty());
  // Both calls refuse empty parts with the same text as Publish does.
  for (auto status : {mq->UnSubscription(Context(), {}), mq->Consume(Context(), {}, 1, log.handler())}) {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), "topic为空");
  }
}

// The handler runs on the consumer's thread, so a call that waited there for the subscription to
// finish would wait for itself. The test runs once with UnSubscription and once with the queue's
// close; the time limits turn a hang into a failure.
TEST_F(KafkaTest, AHandlerMayEndItsOwnSubscription) {
  for (const bool clean_up : {false, true}) {
    SCOPED_TRACE(clean_up ? "clean-up" : "UnSubscription");
    // Each round has its own group, so the second inherits neither members nor offsets from the
    // first.
    auto mq = Open(sim_.Config(clean_up ? "group-end-clean-up" : "group-end-unsubscribe"));
    const std::function<void()> close = queues_.back().close;
    auto recorder = std::make_shared<Recorder>();
    mq->Callback(recorder);
    HandledLog log;
    std::promise<Status> ended;
    Handler handler = [&, record = log.handler()](std::string_view topic, const std::vector<std::string>& parts,
                                                  std::string_view payload) {
      record(topic, parts, payload);
      // The promise can be set only once, so the probes and everything else but "end" must return
      // here.
      if (payload != "end") return;
      if (clean_up) {
        close();
        ended.set_value({});
      } else {
        ended.set_value(mq->UnSubscription(Context(), {"data", "#"}));
      }
    };
    Subscribe(*mq, Context(), {"data", "#"}, -1, handler);
    WaitUntilConsuming(*mq, {"data", "probe"}, log);
    // Started before "end" is published, so that the cleanup line cannot slip by.
    const LogCapture captured;
    ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, "end").has_value());
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get().has_value());
    // The consumer thread goes on to end its session once the handler has returned.
    ASSERT_TRUE(captured.WaitForText("kafka handler cleanup,topic:[data #]", 0, 20s));
    // Only this round can publish again; a closed queue refuses.
    if (!clean_up) {
      ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, "after").has_value());
      std::this_thread::sleep_for(1500ms);  // a window in which "after" must NOT be handled
      EXPECT_FALSE(log.WaitForPayload("after", 0ms));
    }
    EXPECT_TRUE(recorder->events().empty());
  }
}

TEST_F(KafkaTest, AnOffsetIsCommittedOnlyOnceItsHandlerHasReturned) {
  const std::string group = "group-offsets";
  // The settings name no balancer, so the queue uses Hash, and this is the partition where
  // messages with key "k" land.
  const std::int32_t partition = HashPartition(Balancer::kHash, "k", 3);
  // The committed offset once it reaches `offset`, or when the time is up.
  auto committed = [&](std::int64_t offset, std::chrono::milliseconds timeout) {
    std::int64_t now = 0;
    WaitUntil(
        [&] {
          now = CommittedOffset(sim_.bootstrap(), group, "data", partition);
          return now >= offset;
        },
        timeout, 100ms);
    return now;
  };
  auto mq = Open(sim_.Config(group));
  HandledLog log;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Handler handler = [&, record = log.handler()](std::string_view topic, const std::vector<std::string>& parts,
                                                std::string_view payload) {
    record(topic, parts, payload);
    if (payload != "slow") return;
    entered.set_value();
    // Holds the consumer inside the handler until the test releases it, which keeps "slow"
    // received but unfinished.
    released.wait();
  };
  Subscribe(*mq, Context(), {"data", "#"}, -1, handler);
  // The probes use the key "k" as well, so they precede "slow" on the same partition and give the
  // group something to commit.
  WaitUntilConsuming(*mq, {"data", "k"}, log);
  ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, "slow").has_value());
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  // A committed offset is the next one to read. If "slow" has offset 7, `end` is 8: a commit of 7
  // covers only the probes, and 8 means that "slow" is done.
  const std::int64_t end = EndOffset(sim_.bootstrap(), "data", partition);  // just after "slow"
  // The automatic commit (once a second) takes the probes before it, but not
  // "slow" while its handler runs: a crash now would read it again.
  EXPECT_EQ(committed(end - 1, 20s), end - 1);
  // Four seconds span several automatic commits, so one that took "slow" too early would show.
  EXPECT_EQ(committed(end, 4s), end - 1);
  release.set_value();
  EXPECT_EQ(committed(end, 20s), end);
  CloseQueues();  // before the handler's state goes
}

TEST_F(KafkaTest, ABrokerLostForAWhileDoesNotEndTheSubscription) {
  auto mq = Open(sim_.Config("group-transient"));
  auto recorder = std::make_shared<Recorder>();
  mq->Callback(recorder);
  HandledLog log;
  Subscribe(*mq, Context(), {"data", "#"}, -1, log.handler());
  WaitUntilConsuming(*mq, {"data", "probe"}, log);
  const LogCapture captured;
  sim_.FirstBrokerDown();
  // The logged error proves that the consumer noticed the outage; without this wait the broker
  // could be back before anything was tested.
  ASSERT_TRUE(captured.WaitForText("订阅数据,收到错误,topic:data,错误:", 0, 30s));
  sim_.BrokersUp();
  // By Hash these go to partitions 0, 1 and 2, so the check covers whichever partitions the lost
  // broker served.
  const char* keys[] = {"a", "p1/t1/d1", "logs"};  // one on each partition
  for (const char* key : keys) {
    ASSERT_TRUE(mq->Publish(Context(), {"data", key}, std::string("after ") + key).has_value());
  }
  for (const char* key : keys) EXPECT_TRUE(log.WaitForPayload(std::string("after ") + key, 30s)) << key;
  EXPECT_TRUE(recorder->events().empty());
  // No cleanup line means that the session itself survived, not that it was quietly replaced by a
  // new one.
  EXPECT_EQ(captured.Count("kafka handler cleanup,"), 0u);
  CloseQueues();  // before the handled log goes
}

TEST_F(KafkaTest, APublishFailsWhenTheBrokersStayDownForHalfAMinute) {
  auto mq = Open(sim_.Config());
  ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, "before").has_value());
  sim_.BrokersDown();
  // The future of std::async waits in its destructor for the task, so the outcome is only noted
  // below and asserted after the brokers are back.
  auto during = std::async(std::launch::async, [&] { return mq->Publish(Context(), {"data", "k"}, "during"); });
  const bool returned = during.wait_for(60s) == std::future_status::ready;
  sim_.BrokersUp();  // lets a publish that still waits return
  ASSERT_TRUE(returned);
  auto result = during.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "发送消息错误:Local: Message timed out");
}

TEST_F(KafkaTest, PublishingWaitsOutABrokerOutage) {
  auto mq = Open(sim_.Config());
  ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, "before").has_value());
  sim_.BrokersDown();
  auto during = std::async(std::launch::async, [&] { return mq->Publish(Context(), {"data", "k"}, "during"); });
  EXPECT_EQ(during.wait_for(2s), std::future_status::timeout);  // waits for its delivery report
  sim_.BrokersUp();
  ASSERT_EQ(during.wait_for(60s), std::future_status::ready);
  auto result = during.get();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  RawKafkaReader reader(sim_.bootstrap(), "data", 3);
  auto records = reader.Read(2);
  ASSERT_EQ(records.size(), 2u);
  // Either position is accepted; what matters is that "during" was delivered after the outage.
  EXPECT_EQ(records[1].value == "during" || records[0].value == "during", true);
}

// Once every broker is known to be down, the queue shows it, and publishes
// are kept instead of each waiting out its own time-out; they are sent, in
// order, once a broker answers, and counted published only then.
TEST_F(KafkaTest, PublishesAreKeptOnceEveryBrokerIsKnownDown) {
  const LogCapture captured;
  auto mq = Open(sim_.Config());
  // Refers to the queue's live counters, so the later reads see changes made by its own threads.
  const QueueCounters& counts = mq->counters();
  ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, "before").has_value());
  ASSERT_EQ(counts.published.value(), 1u);
  sim_.BrokersDown();
  // Publishing must wait for this: until the queue knows of the outage, a publish waits for its
  // delivery report and is not kept.
  ASSERT_TRUE(WaitUntil([&] { return counts.connected.value() == 0; }, 60s)) << "the outage went unnoticed";
  const auto kept = std::vector<std::string>{"kept0", "kept1", "kept2", "kept3", "kept4"};
  // Success here means kept, not delivered, which is why buffered rises to 5 while published stays
  // at 1.
  for (const std::string& p : kept) ASSERT_TRUE(mq->Publish(Context(), {"data", "k"}, p).has_value()) << p;
  EXPECT_EQ(counts.buffered.value(), 5);
  EXPECT_EQ(counts.published.value(), 1u);

  sim_.BrokersUp();
  // One message from before the outage and five kept ones make 6.
  ASSERT_TRUE(WaitUntil([&] { return counts.connected.value() == 1 && counts.published.value() == 6u; }, 60s))
      << counts.published.value();
  EXPECT_EQ(counts.buffered.value(), 0);
  EXPECT_EQ(counts.in_flight.value(), 0);
  EXPECT_EQ(counts.failed.value(), 0u);
  EXPECT_EQ(counts.dropped.value(), 0u);
  EXPECT_EQ(counts.reconnects.value(), 1u);
  EXPECT_TRUE(captured.WaitForText("Kafka 已补发断线期间缓存的消息 5 条, 丢弃 0 条"));
  RawKafkaReader reader(sim_.bootstrap(), "data", 3);
  std::vector<std::string> values;
  for (const KafkaRecord& r : reader.Read(6)) values.push_back(r.value);
  std::vector<std::string> want{"before"};
  want.insert(want.end(), kept.begin(), kept.end());
  EXPECT_EQ(values, want);  // one key, one partition: in order
}

TEST_F(KafkaTest, CleanUpLogsAndRefusesLaterPublishes) {
  auto mq = Open(sim_.Config());
  const LogCapture captured;
  // TearDown closes this queue again, so close must bear a second call.
  queues_.back().close();
  EXPECT_EQ(captured.Count("关闭kafka客户端"), 1u);
  auto after = mq->Publish(Context(), {"data"}, "x");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "客户端为空");
}

}  // namespace
}  // namespace rowcast::mq
