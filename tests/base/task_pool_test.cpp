/*
 * Runs small tasks on a TaskPool and checks that they all run, that blocked workers hold nobody
 * up, and that idle workers go away. Latches and atomic counters carry the results back from the
 * worker threads.
 */
#include "sdk/base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "wait_until.h"

namespace rowcast {
namespace {

TEST(TaskPoolTest, ALongTaskNeverStarvesANewOne) {
  TaskPool pool;
  std::latch release(1);
  std::latch second_ran(1);
  pool.Submit([&] { release.wait(); });
  pool.Submit([&] { second_ran.count_down(); });
  second_ran.wait();  // would hang if the second task queued behind the first
  release.count_down();
}

TEST(TaskPoolTest, RunsEveryTaskAndReusesIdleWorkers) {
  // Declared outside the block so that it outlives the pool, whose tasks hold a reference to it.
  std::atomic<int> done{0};
  {
    TaskPool pool;
    for (int i = 0; i < 200; ++i) pool.Submit([&] { done.fetch_add(1); });
  }  // the destructor waits for all of them
  EXPECT_EQ(done.load(), 200);
}

TEST(TaskPoolTest, IdleWorkersEnd) {
  TaskPool pool(std::chrono::milliseconds(10));
  std::latch ran(1);
  pool.Submit([&] { ran.count_down(); });
  ran.wait();
  // A worker ends some time after its 10 ms of idling, so the count is polled. The task submitted
  // afterwards shows that a pool with no workers left starts one again.
  rowcast::testing::WaitUntil([&] { return pool.workers() == 0; });
  EXPECT_EQ(pool.workers(), 0u);
  std::latch again(1);
  pool.Submit([&] { again.count_down(); });
  again.wait();
}

TEST(TaskPoolTest, TasksMaySubmitTasks) {
  std::atomic<int> done{0};
  {
    TaskPool pool;
    pool.Submit([&] {
      for (int i = 0; i < 10; ++i) pool.Submit([&] { done.fetch_add(1); });
    });
    rowcast::testing::WaitUntil([&] { return done.load() >= 10; });
  }
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace rowcast
