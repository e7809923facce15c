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
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "sdk/base/mutex.h"

namespace rowcast {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task) EXCLUDES(mu_);

  // Workers alive now (busy or idle); for diagnostics and tests.
  std::size_t workers() const EXCLUDES(mu_);

 private:
  void Work(std::list<std::thread>::iterator self) EXCLUDES(mu_);

  const std::chrono::milliseconds idle_timeout_;

  mutable Mutex mu_;
  CondVar wake_;
  CondVar drained_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::list<std::thread> finished_ GUARDED_BY(mu_);  // ended workers not yet joined
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace rowcast
