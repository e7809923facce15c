// Observers: the connection-event observers of one queue, shared by the back
// ends.
//
// Observers are kept in registration order and never removed. A
// notification runs every observer's Connect (or Lost) in that order under
// the observer lock taken for writing, so notifications never overlap one
// another or a registration. An observer's error is logged at fatal level
// ("connect callback err, %s" / "lost callback err, %s"), which ends the
// process.
//
// Thread-safety: all methods may be called from any thread. An observer must
// not call Add on the same list from inside a notification (it would wait for
// ever).
#pragma once

#include <memory>
#include <vector>

#include "sdk/base/mutex.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {

class Observers {
 public:
  Observers() = default;
  Observers(const Observers&) = delete;
  Observers& operator=(const Observers&) = delete;

  void Add(std::shared_ptr<Callback> observer) EXCLUDES(lock_);

  // Calls every observer's Connect (NotifyConnect) or Lost (NotifyLost) with
  // `queue`, in registration order.
  void NotifyConnect(MQ& queue) EXCLUDES(lock_);
  void NotifyLost(MQ& queue) EXCLUDES(lock_);

 private:
  SharedMutex lock_;  // held for writing by every notification
  std::vector<std::shared_ptr<Callback>> callbacks_ GUARDED_BY(lock_);
};

}  // namespace rowcast::mq
