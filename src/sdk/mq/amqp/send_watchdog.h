// SendWatchdog: a deadline on socket writes that the client library waits
// on for ever.
//
// librabbitmq writes a frame until the socket has taken all of it, however
// long a full socket takes to drain. A broker that stops reading (hung, or a
// network that drops everything) would hold the writer, and every publisher
// queued behind its lock, until the operating system gives up on the
// connection. The watchdog bounds that wait: a write that has not ended
// within the deadline has its socket shut down, so the write fails and the
// writer treats the connection as lost.
//
//   {
//     SendWatchdog::Watch watch(watchdog, fd);   // the write is on the clock
//     rc = amqp_basic_publish(...);
//   }
//   if (rc != AMQP_STATUS_OK && watchdog.Tripped()) ...  // our deadline, not the peer
//
// Thread-safety: Watch and Tripped are called by the one thread that writes
// (under its owner's lock); the watchdog's own thread only reads the watch
// under the watchdog's lock, so a socket is shut down only while the write
// that registered it is still under way (never after its fd was closed and
// reused).
#pragma once

#include <chrono>
#include <thread>

#include "sdk/base/mutex.h"

namespace rowcast::mq {

class SendWatchdog {
 public:
  explicit SendWatchdog(std::chrono::milliseconds deadline);
  ~SendWatchdog();  // stops the thread
  SendWatchdog(const SendWatchdog&) = delete;
  SendWatchdog& operator=(const SendWatchdog&) = delete;

  // One write on the clock, for the watch's lifetime.
  class Watch {
   public:
    Watch(SendWatchdog& dog, int fd) : dog_(dog) { dog_.Begin(fd); }
    ~Watch() { dog_.End(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    SendWatchdog& dog_;
  };

  // Whether the last watched write ran past the deadline and had its socket
  // shut down.
  bool Tripped() EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  void Begin(int fd) EXCLUDES(mu_);
  void End() EXCLUDES(mu_);
  void Run() EXCLUDES(mu_);

  const std::chrono::milliseconds deadline_;
  Mutex mu_;
  CondVar changed_;
  int fd_ GUARDED_BY(mu_) = -1;  // the socket of the write under way, or -1
  Clock::time_point since_ GUARDED_BY(mu_);
  bool tripped_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started last
};

}  // namespace rowcast::mq
