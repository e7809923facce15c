/*
 * Posted tasks pass through a queue to one thread, which sleeps on a condition variable until a
 * task or the stop flag arrives. The mutex guards both queue and flag.
 */
#include "sdk/base/serial_worker.h"

#include <future>
#include <utility>

namespace rowcast {

// thread_ is declared last, so the mutex, queue and flag exist before Work can touch them.
SerialWorker::SerialWorker() : thread_([this] { Work(); }) {}

SerialWorker::~SerialWorker() { Stop(); }

bool SerialWorker::Post(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.NotifyOne();
  return true;
}

void SerialWorker::Drain() {
  std::promise<void> done;
  std::future<void> drained = done.get_future();
  if (Post([&done] { done.set_value(); })) drained.wait();
}

void SerialWorker::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.NotifyOne();
  // A task that stops its own worker cannot join itself; the destructor
  // of whoever owns the worker joins later.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::Work() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && tasks_.empty()) wake_.Wait(mu_);
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // The task runs unlocked because it may call Post or Stop, which take mu_ themselves.
    lock.Unlock();
    task();
    lock.Lock();
  }
}

}  // namespace rowcast
