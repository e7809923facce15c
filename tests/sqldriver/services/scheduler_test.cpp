/*
 * Checks how "@every" descriptors are parsed, when scheduled entries run and how they are listed.
 * The scheduler tests use the real clock: they add callbacks that bump atomic counters, then wait
 * for a count instead of sleeping for a fixed time. Each declares the pool before the scheduler
 * that is built on it, so the scheduler is destroyed first.
 */
#include "sqldriver/services/scheduler.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wait_until.h"

namespace rowcast::services {
namespace {

using namespace std::chrono_literals;
using rowcast::testing::WaitUntil;

TEST(ParseEvery, AcceptsWholeSecondsAndCountsBelowOneAsOne) {
  // The upper limit comes from nanoseconds in an int64, at most 9223372036854775807: 9223372036 s
  // still fits and one second more does not. nullopt marks a descriptor that must be refused, such
  // as a unit other than seconds, a fraction or a cron line.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"@every 5s", 5},           {"@every 1s", 1},   {"@every 0s", 1},       {"@every -3s", 1},
      {"@every 9223372036s", 9223372036},              {"@every 9223372037s", std::nullopt},
      {"@every 99999999999999999999s", std::nullopt},  {"@every 5", std::nullopt},
      {"@every s", std::nullopt}, {"@every 1.5s", std::nullopt}, {"*/5 * * * *", std::nullopt},
      {"@every 5m", std::nullopt},
  };
  for (const auto& [descriptor, want] : cases) {
    Result<std::chrono::seconds> got = ParseEvery(descriptor);
    if (!want) {
      EXPECT_FALSE(got.has_value()) << descriptor;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << descriptor << ": " << got.error().text();
    EXPECT_EQ(got->count(), *want) << descriptor;
  }
}

TEST(IntervalScheduler, FirstRunComesOnePeriodAfterAddingThenEveryPeriod) {
  TaskPool pool;
  IntervalScheduler scheduler(pool);
  std::atomic<int> runs{0};
  std::mutex mu;
  // Guarded by `mu`, since the callback goes on adding times while the test reads them.
  std::vector<std::chrono::system_clock::time_point> run_times;
  const auto added = std::chrono::system_clock::now();
  Result<EntryID> id = scheduler.Add("@every 1s", [&] {
    {
      std::lock_guard lock(mu);
      run_times.push_back(std::chrono::system_clock::now());
    }
    // Counted after the time is stored, so a count of 2 means that two times are there.
    ++runs;
  });
  ASSERT_TRUE(id.has_value());
  std::vector<Entry> entries = scheduler.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ID, *id);
  EXPECT_EQ(entries[0].Descriptor, "@every 1s");
  // A default Time stands for "has not run yet".
  EXPECT_EQ(entries[0].Prev, Time{});
  // On the next whole second, never at once.
  EXPECT_EQ(entries[0].Next, std::chrono::floor<std::chrono::seconds>(added) + 1s);
  EXPECT_EQ(runs.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 2; }));
  EXPECT_NE(scheduler.Entries()[0].Prev, Time{});
  // Once a period, never faster: each run in a whole second of its own, after the one it was added in.
  std::lock_guard lock(mu);
  // Starts at the second of adding; every run must fall in a later second than the one before it.
  auto second = std::chrono::floor<std::chrono::seconds>(added);
  for (const auto& t : run_times) {
    EXPECT_GT(std::chrono::floor<std::chrono::seconds>(t), second);
    second = std::chrono::floor<std::chrono::seconds>(t);
  }
}

TEST(IntervalScheduler, RemovedEntriesRunNoMoreAndUnknownIdsAreIgnored) {
  TaskPool pool;
  IntervalScheduler scheduler(pool);
  std::atomic<int> a{0}, b{0};
  EntryID ia = *scheduler.Add("@every 1s", [&] { ++a; });
  ASSERT_TRUE(scheduler.Add("@every 1s", [&] { ++b; }).has_value());
  scheduler.Remove(ia);
  // An id that was never given out must leave the other entry alone.
  scheduler.Remove(12345);
  EXPECT_EQ(scheduler.Entries().size(), 1u);
  // Both were due on the same tick: once b has run, a would have.
  ASSERT_TRUE(WaitUntil([&] { return b.load() >= 1; }));
  EXPECT_EQ(a.load(), 0);
  EXPECT_GE(b.load(), 1);
}

TEST(IntervalScheduler, ARefusedDescriptorSchedulesNothing) {
  TaskPool pool;
  IntervalScheduler scheduler(pool);
  // This many seconds overflows the nanosecond range, so Add returns the parse error and keeps no
  // entry.
  Result<EntryID> id = scheduler.Add("@every 99999999999s", [] {});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(), "failed to parse duration @every 99999999999s: invalid duration \"99999999999s\"");
  EXPECT_TRUE(scheduler.Entries().empty());
}

TEST(IntervalScheduler, ASlowRunDoesNotDelayOtherJobs) {
  TaskPool pool;
  IntervalScheduler scheduler(pool);
  std::atomic<int> fast{0};
  std::atomic<bool> release{false};
  ASSERT_TRUE(scheduler.Add("@every 1s", [&] {
    while (!release) std::this_thread::sleep_for(10ms);
  }).has_value());
  ASSERT_TRUE(scheduler.Add("@every 1s", [&] { ++fast; }).has_value());
  const bool ran = WaitUntil([&] { return fast.load() >= 2; });
  // Set before the result is checked, so the first job's loop ends even if the second job never
  // ran.
  release = true;
  EXPECT_TRUE(ran);
  EXPECT_GE(fast.load(), 2);
}

TEST(IntervalScheduler, APeriodBeyondTheClocksEndNeverComesDueAndHoldsUpNothing) {
  TaskPool pool;
  IntervalScheduler scheduler(pool);
  std::atomic<int> huge{0}, tick{0};
  // 9e9 s fits the period's nanoseconds but not now + period.
  ASSERT_TRUE(scheduler.Add("@every 9000000000s", [&] { ++huge; }).has_value());
  ASSERT_TRUE(scheduler.Add("@every 1s", [&] { ++tick; }).has_value());
  ASSERT_TRUE(WaitUntil([&] { return tick.load() >= 1; }));
  ASSERT_EQ(huge.load(), 0);
  EXPECT_GE(tick.load(), 1);
  std::vector<Entry> entries = scheduler.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The entry added first is listed last, behind the one that comes due.
  EXPECT_EQ(entries[1].Descriptor, "@every 9000000000s");
  // The sum is held at the clock's maximum instead of wrapping into the past, which would make the
  // entry due at once.
  EXPECT_EQ(entries[1].Next, Time::max());
  // An int64 of nanoseconds since 1970 ends in the year 2262.
  EXPECT_NE(FormatEntries(entries).find("Next:2262-"), std::string::npos) << FormatEntries(entries);
}

TEST(IntervalScheduler, OnlyNeverDueEntriesLeaveTheTimerWaitingForChanges) {
  TaskPool pool;
  IntervalScheduler scheduler(pool);
  std::atomic<int> huge{0}, tick{0};
  EntryID never = *scheduler.Add("@every 9000000000s", [&] { ++huge; });
  std::this_thread::sleep_for(300ms);  // a window in which the entry must NOT run
  scheduler.Remove(never);
  // The timer had no due time to wait for, so adding an entry has to wake it.
  ASSERT_TRUE(scheduler.Add("@every 1s", [&] { ++tick; }).has_value());
  EXPECT_TRUE(WaitUntil([&] { return tick.load() >= 1; }));
  EXPECT_EQ(huge.load(), 0);
  EXPECT_GE(tick.load(), 1);
}

TEST(FormatEntries, ListsIdAndSpec) {
  Entry e;
  e.ID = 3;
  e.Descriptor = "@every 5s";
  e.Next = Time{std::chrono::seconds(0)};
  const std::string text = FormatEntries({e});
  // rfind with position 0 matches only at the start, so this is a prefix test. The time after
  // "Next:" is left unchecked.
  EXPECT_EQ(text.rfind("[{ID:3 Schedule:@every 5s Next:", 0), 0u) << text;
  EXPECT_NE(text.find("Prev:<never>}]"), std::string::npos) << text;
}

}  // namespace
}  // namespace rowcast::services
