// Outbox and Backoff: what a back end that reconnects by itself needs while
// its connection is away.
//
// Outbox keeps the publishes made meanwhile, to send them in order, before
// newer ones, once the connection is back:
//
//   if (!connected || !outbox_.Empty()) {       // keep the order
//     bool began_dropping = outbox_.Push(m);    // under the back end's lock
//     ...                                       // after releasing it:
//     if (began_dropping) outbox_.WarnDropping();
//   }
//   ...
//   // the back end's own thread, once connected again:
//   auto flushed = outbox_.Flush([&](const Message& m) { return SendNow(m); });
//   if (flushed) outbox_.ReportFlushed(*flushed);  // no lock held
//
// It holds at most `capacity` messages; a push into a full outbox gives up
// the oldest one. It keeps the queue's QueueCounters up to date: `buffered`
// follows the messages held, `dropped` counts every message given up (full,
// refused when flushed, or left at shutdown); what it hands on is counted by
// the back end, once the broker has taken it. Its log records carry the back
// end's name: "<name> 断线缓存已满(<capacity>条), 开始丢弃最早的消息" once per
// outage when it begins dropping, "<name> 已补发断线期间缓存的消息 <n> 条, 丢弃
// <m> 条" when a flush has emptied it, and "<name> 已断开, <n> 条缓存消息未能发送"
// when DropAll gives up messages.
//
// Push and Flush never log, so that a back end may call them under its own
// lock (a log record may itself be published on the queue); WarnDropping,
// ReportFlushed and DropAll log and are called with no lock of the back end
// held.
//
// Thread-safety: every method may be called from any thread. The outbox's
// lock is taken last, after any lock of the back end, and is not held while
// Flush's `send` runs, so `send` may take the back end's lock, and pushes go
// on while it runs (they queue behind the message being sent). Flush is
// called by one thread at a time: the order is kept only then.
//
// Backoff: the delay before each reconnection attempt. Not thread-safe: its
// owner guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "sdk/base/mutex.h"
#include "sdk/mq/mq.h"

namespace rowcast::mq {

// The delays of successive failed attempts: `first`, then doubling, at most
// `max`. Reset after a connection is made, or lost.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds max, std::chrono::milliseconds first = std::chrono::seconds(1))
      : first_(first), max_(max) {}

  // The delay after one more failed attempt.
  std::chrono::milliseconds Next() {
    current_ = current_ == std::chrono::milliseconds(0) ? std::min(first_, max_) : std::min(current_ * 2, max_);
    return current_;
  }
  void Reset() { current_ = std::chrono::milliseconds(0); }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds max_;
  std::chrono::milliseconds current_{0};
};

// How the `send` of Flush disposed of one message.
enum class Sent {
  kTaken,      // handed to the connection
  kRefused,    // refused for good: counted as dropped; the flush goes on
  kKept,       // the connection is gone: this message and the rest wait for the next one
  kTakenLast,  // handed over, but the connection is gone: the rest wait
};

// What a flush that emptied the outbox sent and gave up since the outage began.
struct Flushed {
  std::size_t sent = 0;
  std::size_t dropped = 0;
};

namespace outbox_log {
void Dropping(std::string_view name, std::size_t capacity);
void Flushed(std::string_view name, const mq::Flushed& flushed);
void Unsent(std::string_view name, std::size_t unsent);
}  // namespace outbox_log

template <typename Message>
class Outbox {
 public:
  // Messages handed to `send` per Flush: the back end does its other work
  // (reading, keep-alive) between chunks.
  static constexpr std::size_t kChunk = 1024;

  // `name` goes into the log records and must outlive the outbox (a
  // literal); so must `counters`, which the outbox keeps up to date.
  Outbox(std::string_view name, std::size_t capacity, QueueCounters& counters)
      : name_(name), capacity_(capacity), counters_(counters) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  std::size_t capacity() const { return capacity_; }

  // No message held, and none being sent by Flush.
  bool Empty() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.empty() && sending_ == 0;
  }

  // Keeps `message` as the newest, giving up the oldest when full (with
  // capacity 0 the message itself). True when this push gave up the first
  // message of the outage: call WarnDropping.
  [[nodiscard]] bool Push(Message message) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++kept_;
    const bool none_dropped = dropped_ == 0;
    if (capacity_ == 0) {
      DropLocked(1);
    } else {
      if (queue_.size() >= capacity_) {
        queue_.pop_front();
        DropLocked(1);
      }
      queue_.push_back(std::move(message));
    }
    counters_.buffered.Set(static_cast<std::int64_t>(queue_.size()));
    return none_dropped && dropped_ > 0;
  }

  void WarnDropping() const { outbox_log::Dropping(name_, capacity_); }

  // Hands up to `limit` (at most kChunk) of the oldest messages, one at a
  // time and in order, to `send` (Sent(const Message&)), without holding the
  // outbox's lock while it runs. Returns what the outage came to once this
  // flush has emptied the outbox of everything kept since the last such
  // report; nothing otherwise.
  template <typename SendFn>
  std::optional<Flushed> Flush(SendFn&& send, std::size_t limit = kChunk) EXCLUDES(mu_) {
    for (std::size_t n = 0; n < std::min(limit, kChunk); ++n) {
      std::optional<Message> next = TakeOldest();
      if (!next) break;
      const Sent sent = send(std::as_const(*next));
      Settle(sent, std::move(*next));
      if (sent == Sent::kKept || sent == Sent::kTakenLast) return std::nullopt;
    }
    return ReportIfEmptied();
  }

  void ReportFlushed(const Flushed& flushed) const { outbox_log::Flushed(name_, flushed); }

  // Gives up every message held (the queue is closing) and logs how many.
  void DropAll() EXCLUDES(mu_) {
    std::size_t unsent = 0;
    {
      MutexLock lock(mu_);
      unsent = queue_.size();
      queue_.clear();
      DropLocked(unsent);
      kept_ = dropped_ = 0;
      counters_.buffered.Set(0);
    }
    if (unsent > 0) outbox_log::Unsent(name_, unsent);
  }

 private:
  // The oldest message, marked as being sent; nothing when the outbox is empty.
  std::optional<Message> TakeOldest() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (queue_.empty()) return std::nullopt;
    std::optional<Message> oldest(std::move(queue_.front()));
    queue_.pop_front();
    ++sending_;
    return oldest;
  }

  void Settle(Sent sent, Message message) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --sending_;
    if (sent == Sent::kRefused) DropLocked(1);
    if (sent == Sent::kKept) {
      queue_.push_front(std::move(message));
      // Pushes made meanwhile may have filled it: the oldest go.
      for (; queue_.size() > capacity_; queue_.pop_front()) DropLocked(1);
    }
    counters_.buffered.Set(static_cast<std::int64_t>(queue_.size()));
  }

  std::optional<Flushed> ReportIfEmptied() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (kept_ == 0 || !queue_.empty() || sending_ != 0) return std::nullopt;
    Flushed flushed{kept_ - dropped_, dropped_};
    kept_ = dropped_ = 0;
    return flushed;
  }

  void DropLocked(std::size_t n) REQUIRES(mu_) {
    dropped_ += n;
    counters_.dropped.Add(n);
  }

  const std::string_view name_;
  const std::size_t capacity_;
  QueueCounters& counters_;

  mutable Mutex mu_;
  std::deque<Message> queue_ GUARDED_BY(mu_);
  std::size_t sending_ GUARDED_BY(mu_) = 0;  // taken by Flush, not settled yet
  std::size_t kept_ GUARDED_BY(mu_) = 0;     // pushed since the last report
  std::size_t dropped_ GUARDED_BY(mu_) = 0;  // of those, given up
};

}  // namespace rowcast::mq
