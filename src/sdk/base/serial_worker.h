// SerialWorker: runs posted tasks one after another on a thread of its own,
// in post order.
//
// For work that must not overlap and must not run on the poster's thread,
// e.g. connection notifications handed over from a network loop that may not
// block.
//
// Lifetime: the thread starts in the constructor. Stop (or the destructor)
// drops the tasks not yet started, waits for the running one and ends the
// thread; tasks posted afterwards are dropped.
//
// Thread-safety: Post, Drain and Stop may be called from any thread. A task
// may Post and Stop; it must not Drain (it would wait for itself).
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "sdk/base/mutex.h"

namespace rowcast {

class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `task`. Returns false once stopped: the task is dropped.
  bool Post(std::function<void()> task) EXCLUDES(mu_);

  // Waits until every task posted so far has run; returns at once when stopped.
  void Drain() EXCLUDES(mu_);

  // Drops tasks not yet started and waits for the running one. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace rowcast
