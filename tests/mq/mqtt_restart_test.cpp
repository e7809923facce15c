// The MQTT back end across broker restarts, on a mosquitto of the test's own:
// notifications and their log records, the buffer kept while reconnecting,
// QoS 1 redelivery, and observers whose error ends the process.
#include <gtest/gtest.h>
#include <optional>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "mq_test_support.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {
namespace {

using namespace testing;

// The range is half open: Numbered("m", 15, 25) gives the ten strings m15 to m24. It is empty when
// from is not below to.
std::vector<std::string> Numbered(const std::string& tag, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(tag + std::to_string(i));
  return out;
}

class MqttRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.Start();
    subscriber_ = std::make_unique<RawSubscriber>(broker_.Address(), "rowcast-test-" + UniquePrefix());
    // Subscribed before a queue is opened, so nothing a test publishes comes too early. QoS 1 is
    // the highest the back end accepts for publishing; a subscription at QoS 0 would make the
    // broker lower QoS 1 messages to 0.
    subscriber_->Subscribe("data/#", 1);
  }
  void TearDown() override {
    // Empty unless OpenQueue succeeded; calling an empty std::function would throw.
    if (clean_up_) clean_up_();
  }

  void OpenQueue(MQTTConfig settings) {
    Config c;
    c.Type = "mqtt";
    c.MQTT = std::move(settings);
    auto queue = NewMQ(c);
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    mq_ = queue->mq;
    clean_up_ = queue->close;
  }

  void PublishAll(const std::vector<std::string>& payloads) {
    // All payloads go to one topic under "data/", which the subscriber's filter matches. Success
    // means that the queue took the message, not that it was delivered: the tests also call this
    // while the broker is down.
    for (const std::string& p : payloads) ASSERT_TRUE(mq_->Publish(ctx_, {"data", "p1", "t1", "d1"}, p).has_value());
  }

  LogCapture log_;  // the first member, so that it sees all the test logs
  TestBroker broker_;
  std::unique_ptr<RawSubscriber> subscriber_;
  std::shared_ptr<MQ> mq_;
  std::function<void()> clean_up_;
  Context ctx_;
};

TEST_F(MqttRestartTest, BufferedWhileReconnectingArriveInOrderAndObserversRunInOrder) {
  OpenQueue(broker_.Config());
  Events events;
  // Registered after the first connection, which is therefore not reported to them. That is why
  // the expected list below starts with "lost 1".
  for (const char* name : {"1", "2", "3"}) mq_->Callback(std::make_shared<Recorder>(events, name));

  const auto before = Numbered("a", 0, 100);
  PublishAll(before);
  // The first hundred must have arrived before the broker stops, because QoS 0 messages still
  // under way would be lost with the connection.
  ASSERT_GE(subscriber_->WaitFor(before.size()).size(), before.size());

  broker_.Stop();
  // Observer 3 is called last, so its event shows that all three have run. From here on the loss
  // is known and messages are buffered.
  ASSERT_TRUE(events.WaitFor("lost 3"));
  const auto buffered = Numbered("b", 0, 100);
  PublishAll(buffered);  // the broker is down: kept in memory

  broker_.Start();
  ASSERT_TRUE(events.WaitFor("connect 3"));
  const auto after = Numbered("c", 0, 100);
  PublishAll(after);

  std::vector<std::string> want = before;
  want.insert(want.end(), buffered.begin(), buffered.end());
  want.insert(want.end(), after.begin(), after.end());
  // Waits for at least 300 messages; the comparison of the whole list that follows then catches
  // duplicates and changes of order as well as gaps.
  ASSERT_GE(subscriber_->WaitFor(want.size(), 20s).size(), want.size()) << subscriber_->Received().size();
  EXPECT_EQ(subscriber_->Payloads(), want);

  EXPECT_EQ(events.list(), (std::vector<std::string>{"lost 1", "lost 2", "lost 3", "connect 1", "connect 2",
                                                     "connect 3"}));
  EXPECT_EQ(log_.Count(R"("level":"ERROR","msg":"MQTT Lost错误: )"), 1u) << log_.Text();
  // Two records: one for opening the queue, one for the reconnect.
  EXPECT_EQ(log_.Count(R"("level":"INFO","msg":"MQTT 已连接")"), 2u) << log_.Text();
  EXPECT_TRUE(log_.WaitForText("MQTT 已补发断线期间缓存的消息 100 条, 丢弃 0 条"));
}

TEST_F(MqttRestartTest, WithoutObserversOnlyTheTwoRecordsAreWritten) {
  OpenQueue(broker_.Config());
  // The record of the first connection must be written before the mark is taken, or it could be
  // counted among those of the restart.
  ASSERT_TRUE(log_.WaitForText("MQTT 已连接"));
  const std::size_t mark = log_.Mark();
  broker_.Stop();
  ASSERT_TRUE(log_.WaitForText("MQTT Lost错误: ", mark));
  broker_.Start();
  ASSERT_TRUE(log_.WaitForText("MQTT 已连接", mark));
  std::string text = log_.Text(mark);
  // Each record is one line, so two newlines mean the loss and the reconnect and nothing else.
  // With no message buffered, no record about resending is written either.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find(R"("level":"ERROR","msg":"MQTT Lost错误: The connection was lost.")"), std::string::npos)
      << text;
}

TEST_F(MqttRestartTest, SubscriptionsEndWithTheConnection) {
  OpenQueue(broker_.Config());
  Events events;
  mq_->Callback(std::make_shared<Recorder>(events, "x"));
  std::atomic<int> handled{0};
  Handler count = [&](std::string_view, const std::vector<std::string>&, std::string_view) { ++handled; };
  ASSERT_TRUE(mq_->Consume(ctx_, {"data", "p1", "#"}, -1, count).has_value());
  PublishAll({"one"});
  ASSERT_TRUE(subscriber_->WaitForPayload("one"));
  WaitUntil([&] { return handled.load() != 0; });
  ASSERT_EQ(handled.load(), 1);

  broker_.Stop();
  broker_.Start();
  ASSERT_TRUE(events.WaitFor("connect x"));
  PublishAll({"two"});
  ASSERT_TRUE(subscriber_->WaitForPayload("two"));
  // Made again, the subscription delivers again.
  ASSERT_TRUE(mq_->Consume(ctx_, {"data", "p1", "#"}, -1, count).has_value());
  PublishAll({"three"});
  WaitUntil([&] { return handled.load() >= 2; });
  EXPECT_EQ(handled.load(), 2);  // "one" and "three", never "two"
}

// A consumer that subscribes again from its Connect observer, as the
// interface asks, gets messages again after a restart.
class Resubscriber : public Callback {
 public:
  Resubscriber(Events& events, Handler handler) : events_(events), handler_(std::move(handler)) {}
  Status Connect(MQ& mq) override {
    // Consume waits for the broker's answer to the subscription, so that answer must be able to
    // arrive while this observer is still running.
    Status s = mq.Consume(Context(), {"data", "p1", "#"}, -1, handler_);
    // Recorded after Consume has returned, so a test that sees "resubscribed" can publish at once.
    // A failure is recorded under another text and shows up in the printed list.
    events_.Add(s ? "resubscribed" : "resubscribe failed: " + s.error().text());
    return s;
  }
  Status Lost(MQ&) override { return {}; }

 private:
  Events& events_;
  Handler handler_;
};

TEST_F(MqttRestartTest, ConnectObserverCanSubscribeAgain) {
  OpenQueue(broker_.Config());
  Events events;
  Handler record = [&](std::string_view, const std::vector<std::string>&, std::string_view payload) {
    events.Add("handled " + std::string(payload));
  };
  // Made by the test itself, because an observer added after opening is not called for the first
  // connection.
  ASSERT_TRUE(mq_->Consume(ctx_, {"data", "p1", "#"}, -1, record).has_value());
  mq_->Callback(std::make_shared<Resubscriber>(events, record));
  broker_.Stop();
  broker_.Start();
  ASSERT_TRUE(events.WaitFor("resubscribed")) << ::testing::PrintToString(events.list());
  PublishAll({"again"});
  EXPECT_TRUE(events.WaitFor("handled again"));
}

TEST_F(MqttRestartTest, FullBufferDropsTheOldestWithOneWarning) {
  MQTTConfig settings = broker_.Config();
  settings.BufferSize = 10;
  OpenQueue(settings);
  Events events;
  mq_->Callback(std::make_shared<Recorder>(events, "x"));

  broker_.Stop();
  ASSERT_TRUE(events.WaitFor("lost x"));
  PublishAll(Numbered("m", 0, 25));
  // Kept or given up; neither is published.
  EXPECT_EQ(mq_->counters().published.value(), 0u);
  EXPECT_EQ(mq_->counters().buffered.value(), 10);
  EXPECT_EQ(mq_->counters().dropped.value(), 15u);
  broker_.Start();
  ASSERT_TRUE(events.WaitFor("connect x"));
  PublishAll({"end"});

  ASSERT_TRUE(subscriber_->WaitForPayload("end", 20s));
  std::vector<std::string> want = Numbered("m", 15, 25);
  want.push_back("end");
  EXPECT_EQ(subscriber_->Payloads(), want);
  EXPECT_EQ(log_.Count(R"("level":"WARN","msg":"MQTT 断线缓存已满(10条), 开始丢弃最早的消息")"), 1u)
      << log_.Text();
  EXPECT_TRUE(log_.WaitForText("MQTT 已补发断线期间缓存的消息 10 条, 丢弃 15 条"));
  EXPECT_TRUE(WaitUntil([&] { return mq_->counters().published.value() == 11u; })) << mq_->counters().published.value();
  EXPECT_EQ(mq_->counters().dropped.value(), 15u);
}

TEST_F(MqttRestartTest, QoS1LosesNothingAcrossARestart) {
  MQTTConfig settings = broker_.Config();
  settings.QoS = 1;
  OpenQueue(settings);
  Events events;
  mq_->Callback(std::make_shared<Recorder>(events, "x"));

  constexpr int kCount = 3000;
  std::thread publisher([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!mq_->Publish(ctx_, {"data", "p1", "t1", "d1"}, std::to_string(i)).has_value()) {
        ADD_FAILURE() << "publish " << i;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // EXPECT, not ASSERT: the publisher must be joined whatever happens.
  EXPECT_TRUE(WaitUntil([&] { return subscriber_->count() >= 500; }, 60s));
  broker_.Stop();  // in the middle of the stream
  EXPECT_TRUE(events.WaitFor("lost x"));
  broker_.Start();
  publisher.join();
  ASSERT_TRUE(events.WaitFor("connect x"));

  std::set<int> seen;
  WaitUntil(
      [&] {
        seen.clear();
        for (const std::string& p : subscriber_->Payloads()) seen.insert(std::stoi(p));
        return seen.size() >= kCount;
      },
      60s, 100ms);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));  // duplicates allowed, gaps not
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), kCount - 1);
}

TEST_F(MqttRestartTest, QoS0LosesAtMostWhatWasInFlight) {
  OpenQueue(broker_.Config());
  Events events;
  mq_->Callback(std::make_shared<Recorder>(events, "x"));

  constexpr int kCount = 3000;
  std::atomic<int> first_after_lost{-1};  // the first publish made once the loss was known
  std::thread publisher([&] {
    for (int i = 0; i < kCount; ++i) {
      if (first_after_lost.load() < 0 && !events.list().empty()) first_after_lost = i;
      if (!mq_->Publish(ctx_, {"data", "p1", "t1", "d1"}, std::to_string(i)).has_value()) {
        ADD_FAILURE() << "publish " << i;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return subscriber_->count() >= 500; }, 60s));  // not ASSERT: join the publisher
  broker_.Stop();
  EXPECT_TRUE(events.WaitFor("lost x"));
  broker_.Start();
  publisher.join();
  ASSERT_TRUE(events.WaitFor("connect x"));
  ASSERT_TRUE(subscriber_->WaitForPayload(std::to_string(kCount - 1), 20s));

  // Everything published once the loss was known arrives, in order; what is
  // missing was published before that (written to a connection that died).
  std::vector<int> got;
  for (const std::string& p : subscriber_->Payloads()) got.push_back(std::stoi(p));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  const int known = first_after_lost.load();
  ASSERT_GE(known, 0);
  std::set<int> seen(got.begin(), got.end());
  for (int i = known; i < kCount; ++i) EXPECT_TRUE(seen.count(i)) << i;
}

// A broker that stops answering (frozen, its connection open) owes at most
// the in-flight window of acknowledgements; later publishes wait in the
// buffer, counted there and bounded by its size, and none counts as
// published before its PUBACK. Once it answers again, everything arrives.
TEST_F(MqttRestartTest, QoS1FrozenBrokerBoundsInFlightAndBuffersTheRest) {
  MQTTConfig settings = broker_.Config();
  settings.QoS = 1;
  settings.BufferSize = 5000;
  OpenQueue(settings);
  const QueueCounters& counts = mq_->counters();
  const auto before = Numbered("a", 0, 100);
  PublishAll(before);
  ASSERT_TRUE(WaitUntil([&] { return counts.published.value() == before.size(); }));

  broker_.Freeze();
  const auto during = Numbered("b", 0, 3000);
  PublishAll(during);
  EXPECT_EQ(counts.in_flight.value(), 1000);
  EXPECT_EQ(counts.buffered.value(), 2000);
  EXPECT_EQ(counts.published.value(), before.size());
  EXPECT_EQ(counts.connected.value(), 1);

  broker_.Thaw();
  std::vector<std::string> want = before;
  want.insert(want.end(), during.begin(), during.end());
  ASSERT_GE(subscriber_->WaitFor(want.size(), 30s).size(), want.size()) << subscriber_->Received().size();
  EXPECT_EQ(subscriber_->Payloads(), want);
  ASSERT_TRUE(WaitUntil([&] { return counts.published.value() == want.size(); })) << counts.published.value();
  EXPECT_EQ(counts.buffered.value(), 0);
  EXPECT_EQ(counts.in_flight.value(), 0);
  EXPECT_EQ(counts.dropped.value(), 0u);
  EXPECT_EQ(counts.failed.value(), 0u);
}

// WaitTaken at QoS 1 returns only once the broker has acknowledged every
// message published before it: a frozen broker holds it (until its context
// ends, with an error), a thawed one lets it return, with everything
// published by then. Messages in flight and in the buffer both count.
TEST_F(MqttRestartTest, QoS1WaitTakenWaitsForTheAcknowledgementsOfAFrozenBroker) {
  MQTTConfig settings = broker_.Config();
  settings.QoS = 1;
  OpenQueue(settings);
  const QueueCounters& counts = mq_->counters();
  PublishAll(Numbered("a", 0, 10));
  ASSERT_TRUE(mq_->WaitTaken(ctx_).has_value());
  EXPECT_EQ(counts.published.value(), 10u);

  broker_.Freeze();
  PublishAll(Numbered("b", 0, 1500));  // more than the in-flight window: some wait in the buffer
  {
    auto [short_ctx, cancel] = ctx_.WithTimeout(300ms);
    const Status taken = mq_->WaitTaken(short_ctx);
    ASSERT_FALSE(taken.has_value());
    EXPECT_NE(taken.error().text().find("the broker has not taken every message yet"), std::string::npos)
        << taken.error().text();
  }
  std::atomic<bool> returned{false};
  std::optional<Status> waited;
  std::thread waiter([&] {
    auto [long_ctx, cancel] = ctx_.WithTimeout(60s);
    waited = mq_->WaitTaken(long_ctx);
    returned = true;
  });
  // Still frozen: nothing may come back while the waiter is blocked.
  EXPECT_FALSE(returned.load());
  broker_.Thaw();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->has_value()) << waited->error().text();
  EXPECT_EQ(counts.published.value(), 1510u);
  EXPECT_EQ(counts.in_flight.value(), 0);
  EXPECT_EQ(counts.buffered.value(), 0);
}

// At QoS 0 the broker acknowledges nothing: written is taken, frozen or not.
TEST_F(MqttRestartTest, QoS0WaitTakenReturnsOnceWritten) {
  OpenQueue(broker_.Config());
  broker_.Freeze();
  PublishAll(Numbered("a", 0, 10));
  auto [long_ctx, cancel] = ctx_.WithTimeout(60s);
  EXPECT_TRUE(mq_->WaitTaken(long_ctx).has_value());
  broker_.Thaw();
}

// An observer whose Lost returns only once the messages kept during the
// outage have been sent again: the notifications lag behind the client.
class SlowLost : public Callback {
 public:
  explicit SlowLost(std::uint64_t replayed) : replayed_(replayed) {}
  Status Connect(MQ&) override { return {}; }
  Status Lost(MQ& mq) override {
    WaitUntil([&] { return mq.counters().published.value() >= replayed_; });
    return {};
  }

 private:
  const std::uint64_t replayed_;
};

// After a reconnect the log tells the events in their order, however late
// the notifications run: the connection first, then the replay of what was
// kept meanwhile.
TEST_F(MqttRestartTest, ReplayIsLoggedAfterTheConnection) {
  OpenQueue(broker_.Config());
  const auto kept = Numbered("k", 0, 10);
  mq_->Callback(std::make_shared<SlowLost>(kept.size()));
  broker_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return mq_->counters().connected.value() == 0; }));
  const std::size_t mark = log_.Mark();
  PublishAll(kept);
  broker_.Start();
  ASSERT_TRUE(log_.WaitForText("MQTT 已补发断线期间缓存的消息 10 条, 丢弃 0 条", mark, 30s));
  const std::string text = log_.Text(mark);
  const std::size_t connected = text.find("MQTT 已连接");
  ASSERT_NE(connected, std::string::npos) << text;
  EXPECT_LT(connected, text.find("MQTT 已补发")) << text;
}

// Observers whose error ends the process. Each death test runs in a fresh
// process with a broker of its own; as the process ends without running
// destructors, the observer removes the broker's directory before it fails.
class FailingObserver : public Callback {
 public:
  // Exactly one of the two calls fails. For the Connect case Lost has to succeed, because it is
  // called first when the broker stops.
  FailingObserver(bool fail_connect, std::filesystem::path dir) : fail_connect_(fail_connect), dir_(std::move(dir)) {}
  Status Connect(MQ&) override { return fail_connect_ ? Failure("boom on connect") : Status{}; }
  Status Lost(MQ&) override { return fail_connect_ ? Status{} : Failure("boom on lost"); }

 private:
  Status Failure(const char* text) {
    std::error_code ec;
    // The overload with an error code does not throw, so the observer still returns its error when
    // the removal fails.
    std::filesystem::remove_all(dir_, ec);
    return Fail(text);
  }
  bool fail_connect_;
  std::filesystem::path dir_;
};

void RestartUnderFailingObserver(bool fail_connect) {
  TestBroker broker;
  broker.Start();
  Config c;
  c.Type = "mqtt";
  c.MQTT = broker.Config();
  auto queue = NewMQ(c);
  if (!queue) std::exit(3);
  queue->mq->Callback(std::make_shared<FailingObserver>(fail_connect, broker.dir()));
  broker.Stop();
  if (fail_connect) broker.Start();
  std::this_thread::sleep_for(20s);  // the observer ends the process before this
  std::exit(0);
}

TEST(MqttObserverDeathTest, LostObserverErrorEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the child, so the child does not inherit a
  // copy of a process that already had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a pattern searched for in what the child wrote to standard error.
  EXPECT_EXIT(RestartUnderFailingObserver(false), ::testing::ExitedWithCode(1), "lost callback err, boom on lost");
}

TEST(MqttObserverDeathTest, ConnectObserverErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RestartUnderFailingObserver(true), ::testing::ExitedWithCode(1),
              "connect callback err, boom on connect");
}

}  // namespace
}  // namespace rowcast::mq
