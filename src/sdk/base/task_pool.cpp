/*
 * Submit queues a task and either wakes an idle worker or starts a new one, and workers take tasks
 * from the front of the shared queue. A worker that leaves moves its own thread handle to a second
 * list, from which a later Submit or the destructor joins it.
 */
#include "sdk/base/task_pool.h"

namespace rowcast {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  MutexLock lock(mu_);
  stopping_ = true;  // workers finish the queue before they leave
  wake_.NotifyAll();
  while (!threads_.empty()) drained_.Wait(mu_);
  std::list<std::thread> ended;
  ended.swap(finished_);
  lock.Unlock();
  for (auto& t : ended) t.join();
}

void TaskPool::Submit(std::function<void()> task) {
  std::list<std::thread> ended;
  {
    MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
    ended.swap(finished_);
    // idle_ still counts a worker that was notified but has not woken. With one idle worker, a
    // first task gives 1 >= 1 and wakes it; a second arriving before it wakes gives 1 >= 2, so a
    // thread starts.
    if (idle_ >= tasks_.size()) {
      wake_.NotifyOne();
    } else {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { Work(self); });
    }
  }
  // Workers that timed out have left Work already; joining only reaps them.
  for (auto& t : ended) t.join();
}

std::size_t TaskPool::workers() const {
  MutexLock lock(mu_);
  return threads_.size();
}

void TaskPool::Work(std::list<std::thread>::iterator self) {
  MutexLock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const auto idle_until = std::chrono::steady_clock::now() + idle_timeout_;
      while (tasks_.empty() && !stopping_ && wake_.WaitUntil(mu_, idle_until)) {
      }
      --idle_;
      if (tasks_.empty() && !stopping_) break;  // idle for idle_timeout_
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    // Destroys the captures while unlocked, since their destructors may call Submit.
    task = nullptr;
    lock.Lock();
  }
  finished_.splice(finished_.end(), threads_, self);
  drained_.NotifyAll();
}

}  // namespace rowcast
