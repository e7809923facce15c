// The writer thread in front of the configured outputs: records written at
// once while logging is light, queued and written many at a time while the
// output is busy, dropped whole and counted when the queue is full or the
// output refuses them, and all of them written at an error record, at Flush,
// at destruction and when the process ends through exit().
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/logger/background_output.h"
#include "sdk/logger/handler.h"
#include "sdk/logger/logger.h"
#include "test_support.h"

namespace rowcast::logger {
namespace {

using testing::MemoryOutput;

// Holds its first write until the test opens the gate.
class GatedOutput final : public Output {
 public:
  // open_ is declared before gate_, so it already exists when its future is taken here.
  GatedOutput() : gate_(open_.get_future().share()) {}
  Status Write(std::string_view records) override {
    // Only the first write signals and waits; a promise can be set just once, so a second pass
    // through here would throw. The record reaches memory after the gate opens.
    if (std::exchange(first_, false)) {
      entered_.set_value();
      gate_.wait();
    }
    return memory.Write(records);
  }
  void AwaitFirstWrite() { entered_.get_future().wait(); }
  void Open() { open_.set_value(); }

  MemoryOutput memory;

 private:
  bool first_ = true;  // touched by one writer at a time
  std::promise<void> entered_;
  std::promise<void> open_;
  std::shared_future<void> gate_;
};

// An output busy writing "first" on a thread of the test's, with `out` in front of it.
struct BusyOutput {
  std::shared_ptr<GatedOutput> sink = std::make_shared<GatedOutput>();
  std::shared_ptr<BackgroundOutput> out = std::make_shared<BackgroundOutput>(sink);
  // Copies the pointer, so the thread keeps the BackgroundOutput alive while writing. The jthread
  // is declared last and joined first, so a test has to open the gate before a BusyOutput is
  // destroyed, or the join waits forever.
  std::jthread first{[out = out] { (void)out->Write("first\n"); }};

  // Returns once the sink holds "first", so whatever a test writes next meets a busy output.
  BusyOutput() { sink->AwaitFirstWrite(); }
};

// One write may carry several records, so the writes are joined and then split into lines that
// keep their newline.
std::vector<std::string> Joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const auto& w : writes) all += w;
  return testing::Lines(all);
}

TEST(BackgroundOutputTest, LightLoggingIsWrittenBeforeWriteReturns) {
  auto sink = std::make_shared<MemoryOutput>();
  BackgroundOutput out(sink);
  for (std::size_t i = 0; i < BackgroundOutput::kWriteThroughRecords; ++i) {
    ASSERT_TRUE(out.Write("r" + std::to_string(i) + "\n").has_value());
    ASSERT_EQ(sink->writes().size(), i + 1);
  }
}

TEST(BackgroundOutputTest, RecordsTakenWhileTheOutputIsBusyGoOutTogetherInOrder) {
  BusyOutput busy;
  // Each returns at once, though the output has not finished "first".
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(busy.out->Write("r" + std::to_string(i) + "\n").has_value());
  busy.sink->Open();
  // The gate is opened first, because Flush waits for the queue and nothing can leave it while the
  // sink is blocked.
  busy.out->Flush();
  const std::vector<std::string> writes = busy.sink->memory.writes();
  std::vector<std::string> want = {"first\n"};
  for (int i = 0; i < 1000; ++i) want.push_back("r" + std::to_string(i) + "\n");
  EXPECT_EQ(Joined(writes), want);
  EXPECT_EQ(writes.size(), 2u) << "the 1000 queued records in one write";
  EXPECT_EQ(busy.out->DroppedRecords(), 0u);
}

TEST(BackgroundOutputTest, RecordsBeyondTheQueueAreDroppedWholeAndCounted) {
  BusyOutput busy;
  const std::string record = std::string(999, 'x') + "\n";
  // Each record is 1000 bytes, so fit is the limit divided by 1000, rounded down. "first" takes no
  // room, having left for the sink already, so exactly the 100 extra records are refused.
  const std::size_t fit = BackgroundOutput::kMaxQueuedBytes / record.size();
  std::size_t refused = 0;
  for (std::size_t i = 0; i < fit + 100; ++i) refused += busy.out->Write(record).has_value() ? 0 : 1;
  EXPECT_EQ(refused, 100u);
  EXPECT_EQ(busy.out->DroppedRecords(), 100u);
  busy.sink->Open();
  busy.out->Flush();
  const std::vector<std::string> lines = Joined(busy.sink->memory.writes());
  ASSERT_EQ(lines.size(), fit + 1);
  for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i], record) << i;
  // Room again: records are taken once more.
  EXPECT_TRUE(busy.out->Write("after\n").has_value());
  busy.out->Flush();
  EXPECT_EQ(busy.sink->memory.writes().back(), "after\n");
}

TEST(BackgroundOutputTest, ThreadsLoggingAtOnceLoseNothingAndKeepTheirOwnOrder) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 20000;
  auto sink = std::make_shared<MemoryOutput>();
  {
    BackgroundOutput out(sink);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&out, t] {
        for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(out.Write(fmt::format("t{} {}\n", t, i)).has_value());
      });
    }
    // Joined before Flush so that no record is added after it.
    threads.clear();  // joins
    out.Flush();
    EXPECT_EQ(out.DroppedRecords(), 0u);
  }
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : Joined(sink->writes())) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d\n", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // next holds the number each thread's next record must carry, so a lost, repeated or swapped
    // record shows at once. A loss at the end of a thread's run is caught by the totals below.
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t << " out of order";
    ++next[static_cast<std::size_t>(t)];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kRecords) << t;
}

TEST(BackgroundOutputTest, RecordsTheOutputRefusesAreCounted) {
  struct FullDisk final : Output {
    Status Write(std::string_view) override { return Fail("no space left on device"); }
  };
  BackgroundOutput out(std::make_shared<FullDisk>());
  EXPECT_FALSE(out.Write("a\n").has_value());
  // The offsets mark where each record ends: "b\n" at 2, "c\n" at 4. A refused write of both
  // counts as two records, which with "a" makes 3.
  EXPECT_FALSE(out.WriteRecords("b\nc\n", std::vector<std::size_t>{2, 4}).has_value());
  out.Flush();
  EXPECT_EQ(out.DroppedRecords(), 3u);
}

TEST(BackgroundOutputTest, ALargeRecordWaitsForTheQueueAndIsWrittenWhole) {
  BusyOutput busy;
  ASSERT_TRUE(busy.out->Write("queued\n").has_value());
  // One byte more than the whole queue may hold, so it could not be queued even when that is
  // empty.
  const std::string large = std::string(BackgroundOutput::kMaxQueuedBytes, 'L') + "\n";
  std::jthread writer([&] { EXPECT_TRUE(busy.out->Write(large).has_value()); });
  busy.sink->Open();
  writer.join();
  EXPECT_EQ(busy.sink->memory.writes(), (std::vector<std::string>{"first\n", "queued\n", large}));
}

TEST(BackgroundOutputTest, DestructionWritesWhatIsQueued) {
  auto sink = std::make_shared<GatedOutput>();
  {
    auto out = std::make_shared<BackgroundOutput>(sink);
    std::jthread first([out] { (void)out->Write("first\n"); });
    sink->AwaitFirstWrite();
    ASSERT_TRUE(out->Write("queued\n").has_value());
    // Opened inside the scope, because first is joined at its end. out is released after that, and
    // its destructor has to write whatever is still queued, as Flush is not called.
    sink->Open();
  }
  EXPECT_EQ(Joined(sink->memory.writes()), (std::vector<std::string>{"first\n", "queued\n"}));
}

TEST(BackgroundOutputTest, AnErrorRecordIsInTheOutputWhenItsCallReturns) {
  BusyOutput busy;
  auto handler = NewTextHandler(busy.out, std::make_shared<const Threshold>(static_cast<int>(RecordLevel::kInfo)));
  handler->Handle({RecordLevel::kInfo, Time(), "queued", {}, {}});
  // Handle runs on its own thread because it cannot return while the gate is shut. There is no
  // Flush in this test: the return of this call, seen through join, is all that vouches for both
  // records.
  std::jthread error([&] { handler->Handle({RecordLevel::kError, Time(), "failed", {}, {}}); });
  busy.sink->Open();
  error.join();
  const std::vector<std::string> lines = Joined(busy.sink->memory.writes());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with("level=INFO msg=queued\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("level=ERROR msg=failed\n")) << lines[2];
}

TEST(BackgroundOutputDeathTest, RecordsStillQueuedAreWrittenWhenTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kRecords = 5000;
  auto log_and_exit = [] {
    Config config;
    config.Output = "stderr";
    config.Level = InfoLevel;
    InitLogger(config);
    // Far more than are written through: most are still queued at exit.
    for (int i = 0; i < kRecords; ++i) Infof("record {}", i);
    // std::exit runs exit handlers and static destructors, the last chance for the queue to be
    // written.
    std::exit(0);
  };
  EXPECT_EXIT(log_and_exit(), ::testing::ExitedWithCode(0), ::testing::Truly([](const std::string& err) {
                const std::vector<std::string> lines = testing::Lines(err);
                // Records count from 0, so 5000 lines ending in record 4999 show that the tail was
                // not lost.
                if (lines.size() != static_cast<std::size_t>(kRecords)) return false;
                return lines.back().find(R"("msg":"record 4999")") != std::string::npos;
              }));
}

}  // namespace
}  // namespace rowcast::logger
