/*
 * Stores observers in a vector and calls them while holding its write lock. An Add made during a
 * notification waits for it to end, so the new observer first hears of the next event.
 */
#include "sdk/mq/observers.h"

#include <utility>

#include "sdk/logger/logger.h"

namespace rowcast::mq {

void Observers::Add(std::shared_ptr<Callback> observer) {
  WriterLock lock(lock_);
  callbacks_.push_back(std::move(observer));
}

void Observers::NotifyConnect(MQ& queue) {
  WriterLock lock(lock_);
  for (const auto& observer : callbacks_) {
    if (Status s = observer->Connect(queue); !s) logger::Fatalf("connect callback err, {}", s.error().text());
  }
}

void Observers::NotifyLost(MQ& queue) {
  WriterLock lock(lock_);
  for (const auto& observer : callbacks_) {
    if (Status s = observer->Lost(queue); !s) logger::Fatalf("lost callback err, {}", s.error().text());
  }
}

}  // namespace rowcast::mq
