#include "sdk/base/serial_worker.h"

#include <future>
#include <utility>

namespace rowcast {

SerialWorker::SerialWorker() : thread_([this] { Work(); }) {}

SerialWorker::~SerialWorker() { Stop(); }

bool SerialWorker::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void SerialWorker::Drain() {
  std::promise<void> done;
  std::future<void> drained = done.get_future();
  if (Post([&done] { done.set_value(); })) drained.wait();
}

void SerialWorker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_one();
  // A task that stops its own worker cannot join itself; the destructor
  // of whoever owns the worker joins later.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace rowcast
