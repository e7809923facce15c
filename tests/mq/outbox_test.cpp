#include "sdk/mq/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "mq_test_support.h"
#include "temp_dir.h"

namespace rowcast::mq {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;

// Flushes once, recording what is handed out and answering `answer(message)`.
template <typename Answer>
std::optional<Flushed> FlushInto(Outbox<std::string>& outbox, std::vector<std::string>& handed, Answer answer) {
  return outbox.Flush([&](const std::string& m) {
    handed.push_back(m);
    return answer(m);
  });
}

std::optional<Flushed> FlushAll(Outbox<std::string>& outbox, std::vector<std::string>& handed) {
  return FlushInto(outbox, handed, [](const std::string&) { return Sent::kTaken; });
}

TEST(Outbox, KeepsTheNewestWhenFullAndHandsThemOutInOrder) {
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 3, counters);
  const LogCapture captured;

  std::vector<bool> began_dropping;
  for (const char* m : {"m1", "m2", "m3", "m4", "m5"}) began_dropping.push_back(outbox.Push(m));
  EXPECT_EQ(began_dropping, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(counters.buffered.value(), 3);
  EXPECT_EQ(counters.dropped.value(), 2u);
  outbox.WarnDropping();

  std::vector<std::string> handed;
  std::optional<Flushed> flushed = FlushAll(outbox, handed);
  EXPECT_EQ(handed, (std::vector<std::string>{"m3", "m4", "m5"}));
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent, 3u);
  EXPECT_EQ(flushed->dropped, 2u);
  outbox.ReportFlushed(*flushed);
  EXPECT_TRUE(outbox.Empty());
  EXPECT_EQ(counters.buffered.value(), 0);

  const std::string log = captured.Text();
  EXPECT_NE(log.find("MQTT 断线缓存已满(3条), 开始丢弃最早的消息"), std::string::npos) << log;
  EXPECT_NE(log.find("MQTT 已补发断线期间缓存的消息 3 条, 丢弃 2 条"), std::string::npos) << log;

  // The next outage counts from zero, and an empty outbox reports nothing.
  EXPECT_FALSE(FlushAll(outbox, handed));
  EXPECT_FALSE(outbox.Push("m6"));
  flushed = FlushAll(outbox, handed);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent, 1u);
  EXPECT_EQ(flushed->dropped, 0u);
}

// Messages that wait behind a full in-flight window while the broker is
// connected are sent in order like any others, but make no replay record.
TEST(Outbox, MessagesKeptWhileConnectedAreNoReplay) {
  QueueCounters counters;
  counters.connected.Set(1);
  Outbox<std::string> outbox("MQTT", 10, counters);
  for (const char* m : {"m1", "m2"}) EXPECT_FALSE(outbox.Push(m));
  std::vector<std::string> handed;
  EXPECT_FALSE(FlushAll(outbox, handed));
  EXPECT_EQ(handed, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(outbox.Empty());
  // One kept while away makes the next flush a replay of everything kept.
  EXPECT_FALSE(outbox.Push("m3"));
  counters.connected.Set(0);
  EXPECT_FALSE(outbox.Push("m4"));
  counters.connected.Set(1);
  const std::optional<Flushed> flushed = FlushAll(outbox, handed);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent, 2u);
}

TEST(Outbox, WithNoRoomEveryMessageIsDropped) {
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 0, counters);
  EXPECT_TRUE(outbox.Push("m1"));
  EXPECT_FALSE(outbox.Push("m2"));
  EXPECT_TRUE(outbox.Empty());
  EXPECT_EQ(counters.dropped.value(), 2u);
  std::vector<std::string> handed;
  std::optional<Flushed> flushed = FlushAll(outbox, handed);
  EXPECT_TRUE(handed.empty());
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent, 0u);
  EXPECT_EQ(flushed->dropped, 2u);
}

// What becomes of the outbox when `send` answers `answer` for m2 (and kTaken
// for the others), after one flush and then after a second one.
TEST(Outbox, SendAnswers) {
  struct Case {
    Sent answer;
    std::vector<std::string> first_handed;
    bool first_reports;
    std::vector<std::string> second_handed;
    std::size_t dropped;
  };
  const Case cases[] = {
      {Sent::kTaken, {"m1", "m2", "m3"}, true, {}, 0},
      {Sent::kRefused, {"m1", "m2", "m3"}, true, {}, 1},
      {Sent::kKept, {"m1", "m2"}, false, {"m2", "m3"}, 0},
      {Sent::kTakenLast, {"m1", "m2"}, false, {"m3"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    QueueCounters counters;
    Outbox<std::string> outbox("AMQP", 10, counters);
    for (const char* m : {"m1", "m2", "m3"}) EXPECT_FALSE(outbox.Push(m));

    std::vector<std::string> handed;
    bool answered = false;
    std::optional<Flushed> first = FlushInto(outbox, handed, [&](const std::string& m) {
      if (m != "m2" || answered) return Sent::kTaken;
      answered = true;
      return c.answer;
    });
    EXPECT_EQ(handed, c.first_handed);
    EXPECT_EQ(first.has_value(), c.first_reports);
    EXPECT_EQ(counters.buffered.value(), static_cast<std::int64_t>(c.second_handed.size()));

    handed.clear();
    std::optional<Flushed> second = FlushAll(outbox, handed);
    EXPECT_EQ(handed, c.second_handed);
    const std::optional<Flushed>& report = c.first_reports ? first : second;
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sent, 3 - c.dropped);
    EXPECT_EQ(report->dropped, c.dropped);
    EXPECT_EQ(counters.dropped.value(), c.dropped);
    EXPECT_TRUE(outbox.Empty());
  }
}

TEST(Outbox, FlushHandsOutOneChunkAtATime) {
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 2 * Outbox<std::string>::kChunk, counters);
  const std::size_t total = Outbox<std::string>::kChunk + 5;
  for (std::size_t i = 0; i < total; ++i) EXPECT_FALSE(outbox.Push(std::to_string(i)));

  std::vector<std::string> handed;
  EXPECT_FALSE(FlushAll(outbox, handed));
  EXPECT_EQ(handed.size(), Outbox<std::string>::kChunk);
  EXPECT_EQ(counters.buffered.value(), 5);
  std::optional<Flushed> flushed = FlushAll(outbox, handed);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent, total);
  ASSERT_EQ(handed.size(), total);
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(handed[i], std::to_string(i));
}

// The outbox's lock is free while `send` runs: a publisher pushes meanwhile,
// and its message queues behind the one being sent.
TEST(Outbox, PushesDuringAFlushQueueBehind) {
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 10, counters);
  EXPECT_FALSE(outbox.Push("m1"));
  EXPECT_FALSE(outbox.Push("m2"));

  std::vector<std::string> handed;
  bool was_empty = true;
  std::optional<Flushed> flushed = FlushInto(outbox, handed, [&](const std::string& m) {
    if (m == "m1") {
      was_empty = outbox.Empty();
      EXPECT_FALSE(outbox.Push("late"));
    }
    return Sent::kTaken;
  });
  EXPECT_FALSE(was_empty);  // a message being sent still holds newer publishes back
  EXPECT_EQ(handed, (std::vector<std::string>{"m1", "m2", "late"}));
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent, 3u);
}

// A message kept back while pushes filled the outbox is the oldest: it goes.
TEST(Outbox, AMessageKeptBackIntoAFullOutboxIsTheOneDropped) {
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 2, counters);
  EXPECT_FALSE(outbox.Push("m1"));
  EXPECT_FALSE(outbox.Push("m2"));
  std::vector<std::string> handed;
  EXPECT_FALSE(FlushInto(outbox, handed, [&](const std::string&) {
    EXPECT_FALSE(outbox.Push("m3"));
    return Sent::kKept;
  }));
  EXPECT_EQ(counters.dropped.value(), 1u);
  EXPECT_EQ(counters.buffered.value(), 2);

  handed.clear();
  std::optional<Flushed> flushed = FlushAll(outbox, handed);
  EXPECT_EQ(handed, (std::vector<std::string>{"m2", "m3"}));
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent, 2u);
  EXPECT_EQ(flushed->dropped, 1u);
}

TEST(Outbox, DropAllCountsAndLogsWhatWasLeft) {
  QueueCounters counters;
  Outbox<std::string> outbox("AMQP", 10, counters);
  EXPECT_FALSE(outbox.Push("m1"));
  EXPECT_FALSE(outbox.Push("m2"));
  const LogCapture captured;
  outbox.DropAll();
  EXPECT_TRUE(outbox.Empty());
  EXPECT_EQ(counters.dropped.value(), 2u);
  EXPECT_EQ(counters.buffered.value(), 0);
  EXPECT_EQ(captured.Count("AMQP 已断开, 2 条缓存消息未能发送"), 1u);

  outbox.DropAll();  // nothing left: no record
  EXPECT_EQ(captured.Count("条缓存消息未能发送"), 1u);
}


// The same outbox with a store on disk behind it.
class StoredOutbox : public ::testing::Test {
 protected:
  BufferConfig Buffer(std::uint64_t max_bytes = std::uint64_t{1} << 30, const char* when_full = "dropOldest") const {
    return BufferConfig{.Dir = tmp_ / "outbox", .MaxBytes = max_bytes, .WhenFull = when_full};
  }
  static std::vector<std::string> Numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  }
  // 64 KiB of segment and a message of about 1 KiB.
  static std::string Big(int i) { return "m" + std::to_string(i) + std::string(1000, '.'); }

  testing::TempDir tmp_;
};

TEST_F(StoredOutbox, KeepsMoreThanItsCapacityAndHandsThemOutInOrder) {
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 10, counters, Buffer());
  for (const std::string& m : Numbered(0, 3000)) EXPECT_FALSE(outbox.Push(m));
  EXPECT_EQ(counters.buffered.value(), 3000);
  EXPECT_EQ(counters.stored.value(), 3000);
  EXPECT_GT(counters.stored_bytes.value(), 3000 * 10);
  EXPECT_GT(counters.stored_oldest_ms.value(), 0);
  std::vector<std::string> handed;
  std::optional<Flushed> flushed;
  while (!(flushed = FlushAll(outbox, handed))) {
  }
  EXPECT_EQ(handed, Numbered(0, 3000));
  EXPECT_EQ(flushed->sent, 3000u);
  EXPECT_EQ(counters.dropped.value(), 0u);
  EXPECT_EQ(counters.replayed.value(), 3000u);
  EXPECT_EQ(counters.stored.value(), 0);
  EXPECT_EQ(counters.stored_oldest_ms.value(), 0);
  EXPECT_TRUE(outbox.Empty());
}

TEST_F(StoredOutbox, ARestartSendsWhatTheLastProcessLeftFirst) {
  {
    QueueCounters counters;
    Outbox<std::string> outbox("MQTT", 10, counters, Buffer());
    for (const std::string& m : Numbered(0, 5)) EXPECT_FALSE(outbox.Push(m));
    std::vector<std::string> handed;
    FlushInto(outbox, handed, [](const std::string& m) { return m == "m2" ? Sent::kKept : Sent::kTaken; });
    EXPECT_EQ(handed, Numbered(0, 3));
  }
  const LogCapture captured;
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 10, counters, Buffer());
  EXPECT_EQ(captured.Count("上次留下 3 条消息, 连接后先发送"), 1u) << captured.Text();
  EXPECT_FALSE(outbox.Empty());
  EXPECT_FALSE(outbox.Push("m5"));
  std::vector<std::string> handed;
  std::optional<Flushed> flushed = FlushAll(outbox, handed);
  EXPECT_EQ(handed, Numbered(2, 6));
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent, 4u);
}

TEST_F(StoredOutbox, AFullStoreWithDropOldestGivesUpTheOldestAndSaysSoOnce) {
  QueueCounters counters;
  Outbox<std::string> outbox("AMQP", 10, counters, Buffer(256 << 10));
  const LogCapture captured;
  for (int i = 0; i < 1000; ++i) {
    if (outbox.Push(Big(i))) outbox.WarnDropping();
  }
  EXPECT_GT(counters.dropped.value(), 0u);
  EXPECT_LE(counters.stored_bytes.value(), 256 << 10);
  EXPECT_EQ(captured.Count("AMQP 磁盘缓存已满(262144字节), 开始丢弃最早的消息"), 1u) << captured.Text();
  std::vector<std::string> handed;
  std::optional<Flushed> flushed;
  while (!(flushed = FlushAll(outbox, handed))) {
  }
  EXPECT_EQ(handed.size() + counters.dropped.value(), 1000u);
  EXPECT_EQ(handed.back(), Big(999));  // the newest are kept, in order
  EXPECT_EQ(handed.front(), Big(static_cast<int>(counters.dropped.value())));
  EXPECT_EQ(flushed->dropped, counters.dropped.value());
}

TEST_F(StoredOutbox, AFullStoreWithBlockKeepsEverythingAndHoldsPublishersUntilSent) {
  QueueCounters counters;
  Outbox<std::string> outbox("Kafka", 10, counters, Buffer(128 << 10, "block"));
  int pushed = 0;
  for (; counters.buffered.value() == counters.stored.value(); ++pushed) {
    outbox.WaitForRoom();  // room so far
    EXPECT_FALSE(outbox.Push(Big(pushed)));
  }
  // The last push found the store full and waits in memory: the next publisher waits.
  std::atomic<bool> through = false;
  std::thread publisher([&] {
    outbox.WaitForRoom();
    through = true;
    EXPECT_FALSE(outbox.Push(Big(pushed)));
  });
  std::vector<std::string> handed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!through && std::chrono::steady_clock::now() < deadline) FlushAll(outbox, handed);
  publisher.join();
  EXPECT_TRUE(through);
  while (!outbox.Empty()) FlushAll(outbox, handed);
  ASSERT_EQ(handed.size(), static_cast<std::size_t>(pushed + 1));
  for (int i = 0; i <= pushed; ++i) EXPECT_EQ(handed[i], Big(i));
  EXPECT_EQ(counters.dropped.value(), 0u);
}

TEST_F(StoredOutbox, AnUnusableDirectoryFallsBackToMemoryAndSaysSo) {
  std::ofstream(tmp_ / "file") << "x";
  const LogCapture captured;
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 2, counters, BufferConfig{.Dir = tmp_ / "file/outbox"});
  EXPECT_EQ(captured.Count("MQTT 磁盘缓存不可用: "), 1u) << captured.Text();
  EXPECT_EQ(captured.Count("改为缓存在内存中(最多2条)"), 1u) << captured.Text();
  for (const std::string& m : Numbered(0, 3)) (void)outbox.Push(m);
  std::vector<std::string> handed;
  FlushAll(outbox, handed);
  EXPECT_EQ(handed, Numbered(1, 3));
}

TEST_F(StoredOutbox, ClosingWritesWhatMemoryHeldToTheStore) {
  {
    QueueCounters counters;
    Outbox<std::string> outbox("MQTT", 10, counters, Buffer(64 << 10, "block"));
    for (int i = 0; i < 100; ++i) (void)outbox.Push(Big(i));
    EXPECT_GT(counters.buffered.value(), counters.stored.value());  // some wait in memory
    const LogCapture captured;
    outbox.DropAll();
    EXPECT_EQ(counters.dropped.value(), 0u);
    EXPECT_EQ(captured.Count("MQTT 已断开, 100 条缓存消息留在磁盘缓存 "), 1u) << captured.Text();
  }
  QueueCounters counters;
  Outbox<std::string> outbox("MQTT", 10, counters, Buffer(1 << 20));
  std::vector<std::string> handed;
  while (!FlushAll(outbox, handed)) {
  }
  ASSERT_EQ(handed.size(), 100u);
  EXPECT_EQ(handed.back(), Big(99));
}

TEST(Backoff, DoublesUpToItsMaximumAndStartsOverAfterReset) {
  struct Case {
    milliseconds max;
    std::vector<long> delays_ms;
  };
  const Case cases[] = {
      {milliseconds(10000), {1000, 2000, 4000, 8000, 10000, 10000}},
      {milliseconds(500), {500, 500}},
  };
  for (const Case& c : cases) {
    Backoff backoff(c.max);
    for (int round = 0; round < 2; ++round) {
      std::vector<long> delays;
      for (std::size_t i = 0; i < c.delays_ms.size(); ++i) delays.push_back(static_cast<long>(backoff.Next().count()));
      EXPECT_EQ(delays, c.delays_ms);
      backoff.Reset();
    }
  }
}

}  // namespace
}  // namespace rowcast::mq
