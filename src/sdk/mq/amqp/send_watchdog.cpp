#include "sdk/mq/amqp/send_watchdog.h"

#include <sys/socket.h>

#include <algorithm>

namespace rowcast::mq {

SendWatchdog::SendWatchdog(std::chrono::milliseconds deadline)
    : deadline_(deadline), thread_([this] { Run(); }) {}

SendWatchdog::~SendWatchdog() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.NotifyAll();
  thread_.join();
}

// Neither Begin nor End wakes the watchdog: a wake-up per publish would
// cost more than the publish. The watchdog looks every tick instead.
void SendWatchdog::Begin(int fd) {
  MutexLock lock(mu_);
  fd_ = fd;
  since_ = Clock::now();
  tripped_ = false;
}

void SendWatchdog::End() {
  MutexLock lock(mu_);
  fd_ = -1;
}

bool SendWatchdog::Tripped() {
  MutexLock lock(mu_);
  return tripped_;
}

void SendWatchdog::Run() {
  const auto tick = std::min<std::chrono::milliseconds>(deadline_ / 4, std::chrono::seconds(1));
  MutexLock lock(mu_);
  while (!stop_) {
    if (fd_ >= 0 && Clock::now() >= since_ + deadline_) {
      shutdown(fd_, SHUT_RDWR);  // the blocked write fails at once
      tripped_ = true;
      fd_ = -1;
    }
    changed_.WaitFor(mu_, tick);
  }
}

}  // namespace rowcast::mq
