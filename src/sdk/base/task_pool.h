// TaskPool: an elastic pool of worker threads for short tasks (one per
// platform request, one per job run).
//
// Submit never blocks and never queues a task behind a busy worker: when no
// worker is idle a new one is started, so a task that runs for minutes can
// never starve another. Workers that stay idle for `idle_timeout` end, down
// to none. The destructor waits for every submitted task to finish.
//
// Thread-safety: Submit may be called from any thread, including from inside
// a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace rowcast {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);

  // Workers alive now (busy or idle); for diagnostics and tests.
  std::size_t workers() const;

 private:
  void Work(std::list<std::thread>::iterator self);

  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::list<std::thread> threads_;           // guarded by mu_
  std::list<std::thread> finished_;          // guarded by mu_: ended workers not yet joined
  std::size_t idle_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace rowcast
