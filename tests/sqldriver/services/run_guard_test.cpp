// The run guard of the acquisition jobs, on a clock of the test's own.
#include <gtest/gtest.h>

#include "sqldriver/services/jobs.h"

namespace rowcast::services {
namespace {

using namespace std::chrono_literals;
using Clock = RunGuard::Clock;

struct Seen {
  bool run, warn;
  std::optional<Clock::duration> under_way;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen At(RunGuard& guard, Clock::time_point t0, Clock::duration offset) {
  const RunGuard::Tick tick = guard.TryBegin(t0 + offset);
  return {tick.run, tick.warn, tick.under_way};
}

TEST(RunGuard, AStallWarnsOnItsFirstSkippedTickAndThenOnceAMinuteWithItsAge) {
  RunGuard guard;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(At(guard, t0, 0s), (Seen{true, false, {}}));
  EXPECT_EQ(At(guard, t0, 1s), (Seen{false, true, {}}));
  EXPECT_EQ(At(guard, t0, 2s), (Seen{false, false, {}}));
  EXPECT_EQ(At(guard, t0, 60s), (Seen{false, false, {}}));
  EXPECT_EQ(At(guard, t0, 61s), (Seen{false, true, 61s}));
  EXPECT_EQ(At(guard, t0, 62s), (Seen{false, false, {}}));
  EXPECT_EQ(At(guard, t0, 121s), (Seen{false, true, 121s}));
}

// A tick that is skipped while a run ends belongs to that run: the next run's
// first skipped tick still warns, and its age counts from its own start.
TEST(RunGuard, EveryRunWarnsOnItsOwnFirstSkippedTick) {
  RunGuard guard;
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(guard.TryBegin(t0).run);
  EXPECT_TRUE(guard.TryBegin(t0 + 1s).warn);
  EXPECT_FALSE(guard.TryBegin(t0 + 2s).warn);  // the run is about to end
  guard.Finish();
  EXPECT_EQ(At(guard, t0, 3s), (Seen{true, false, {}}));
  EXPECT_EQ(At(guard, t0, 4s), (Seen{false, true, {}}));
  EXPECT_EQ(At(guard, t0, 64s), (Seen{false, true, 61s}));
  guard.Finish();
  EXPECT_EQ(At(guard, t0, 65s), (Seen{true, false, {}}));
  EXPECT_EQ(At(guard, t0, 66s), (Seen{false, true, {}}));
}

}  // namespace
}  // namespace rowcast::services
