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

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace rowcast {

class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `task`. Returns false once stopped: the task is dropped.
  bool Post(std::function<void()> task);

  // Waits until every task posted so far has run; returns at once when stopped.
  void Drain();

  // Drops tasks not yet started and waits for the running one. Idempotent.
  void Stop();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;
};

}  // namespace rowcast
