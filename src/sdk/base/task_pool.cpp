#include "sdk/base/task_pool.h"

namespace rowcast {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;  // workers finish the queue before they leave
  wake_.notify_all();
  drained_.wait(lock, [this] { return threads_.empty(); });
  std::list<std::thread> ended;
  ended.swap(finished_);
  lock.unlock();
  for (auto& t : ended) t.join();
}

void TaskPool::Submit(std::function<void()> task) {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    ended.swap(finished_);
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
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
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TaskPool::Work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  finished_.splice(finished_.end(), threads_, self);
  drained_.notify_all();
}

}  // namespace rowcast
