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
// With a store on disk (BufferConfig::Dir, see disk_store.h) the outbox
// keeps what it is given there instead, bounded by BufferConfig::MaxBytes
// rather than `capacity`, and sends what an earlier process left there
// first. A full store gives up its oldest segment (dropOldest, counted and
// logged as above) or keeps the message in memory and lets WaitForRoom hold
// later publishers until it has been sent (block). A store that cannot be
// opened or written is logged ("<name> 磁盘缓存不可用: <cause>"); the outbox
// then keeps messages in memory as without a store, once per spell saying so
// in that line's tail, and goes back to the disk once memory is empty.
// What leaves the store is released once `send` has handed it over; a crash
// of the process sends again what was released during the store's last
// sync interval. Closing keeps what memory held by writing it to the store.
// Messages read from the store come through OutboxRecord<Message>.
//
// Backoff: the delay before each reconnection attempt. Not thread-safe: its
// owner guards it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/base/mutex.h"
#include "sdk/mq/disk_store.h"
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
void DroppingStored(std::string_view name, std::uint64_t max_bytes);
void Flushed(std::string_view name, const mq::Flushed& flushed);
void Unsent(std::string_view name, std::size_t unsent);
void Kept(std::string_view name, std::size_t kept, const std::string& dir);
void StoreUnusable(std::string_view name, const std::string& cause, bool in_memory, std::size_t capacity);
void StoreOpened(std::string_view name, const DiskStore& store);
}  // namespace outbox_log

// A store for `buffer` when it names a directory: nothing without one, or,
// logged, when it cannot be opened.
std::unique_ptr<DiskStore> OpenStore(std::string_view name, const BufferConfig& buffer, std::size_t capacity);

// How a message type goes into the store and comes back: its topic parts
// and payload, and the message rebuilt from them (nothing when they do not
// make one). By default the type's own StoreParts(), payload and
// FromStore(StoredMessage&&).
template <typename Message>
struct OutboxRecord {
  static auto Parts(const Message& m) { return m.StoreParts(); }
  static std::string_view Payload(const Message& m) { return m.payload; }
  static std::optional<Message> From(StoredMessage&& s) { return Message::FromStore(std::move(s)); }
};

// A bare payload, with no topic (the outbox's own tests).
template <>
struct OutboxRecord<std::string> {
  static std::array<std::string_view, 0> Parts(const std::string&) { return {}; }
  static std::string_view Payload(const std::string& m) { return m; }
  static std::optional<std::string> From(StoredMessage&& s) { return std::move(s.payload); }
};

template <typename Message>
class Outbox {
 public:
  // Messages handed to `send` per Flush: the back end does its other work
  // (reading, keep-alive) between chunks.
  static constexpr std::size_t kChunk = 1024;

  // `name` goes into the log records and must outlive the outbox (a
  // literal); so must `counters`, which the outbox keeps up to date.
  // `buffer` with a directory puts a store on disk behind it.
  Outbox(std::string_view name, std::size_t capacity, QueueCounters& counters, const BufferConfig& buffer = {})
      : name_(name),
        capacity_(capacity),
        counters_(counters),
        buffer_(buffer),
        store_(OpenStore(name, buffer, capacity)) {
    if (store_) {
      MutexLock lock(mu_);
      stored_ = store_->messages();  // left by an earlier process: sent first
      kept_ = static_cast<std::size_t>(stored_);
      outage_ = stored_ != 0;
      UpdateGaugesLocked();
    }
  }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Whether messages go to a store on disk (which may still fail them over to memory).
  bool on_disk() const { return buffer_.OnDisk(); }

  // No message held, and none being sent by Flush.
  bool Empty() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.empty() && sending_ == 0 && stored_ == 0;
  }

  // With the block policy, waits while messages wait in memory behind a
  // full (or failing) store, until they have been sent or the outbox
  // closes. Returns at once otherwise. Called before the back end's lock
  // is taken, never under it.
  void WaitForRoom() EXCLUDES(mu_) {
    if (!store_ || !buffer_.Blocks()) return;
    MutexLock lock(mu_);
    while (!closed_ && !queue_.empty()) room_.Wait(mu_);
  }

  // Keeps `message` as the newest. In memory, gives up the oldest when full
  // (with capacity 0 the message itself). True when this push has something
  // to log (it gave up the first message of the outage, or the store
  // failed): call WarnDropping.
  [[nodiscard]] bool Push(Message message) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++kept_;
    // Messages also wait here while connected, behind a full in-flight
    // window; only those kept while the broker was away make a replay.
    if (counters_.connected.value() != 1) outage_ = true;
    const bool none_dropped = dropped_ == 0;
    if (!store_ || !queue_.empty() || !PushStoredLocked(message)) PushInMemoryLocked(std::move(message));
    UpdateGaugesLocked();
    const bool began_dropping = none_dropped && dropped_ > 0;
    if (began_dropping) drop_notice_ = true;
    return began_dropping || std::exchange(notice_, false);
  }

  // Logs what the last Push found worth saying.
  void WarnDropping() EXCLUDES(mu_) {
    std::optional<std::string> failure;
    bool dropping = false;
    bool stored_dropping = false;
    {
      MutexLock lock(mu_);
      failure = std::exchange(failure_, std::nullopt);
      dropping = std::exchange(drop_notice_, false);
      stored_dropping = stored_dropping_;
    }
    if (failure) outbox_log::StoreUnusable(name_, *failure, !buffer_.Blocks(), capacity_);
    if (!dropping) return;
    if (store_ && stored_dropping) {
      outbox_log::DroppingStored(name_, buffer_.MaxBytes);
    } else {
      outbox_log::Dropping(name_, capacity_);
    }
  }

  // Hands up to `limit` (at most kChunk) of the oldest messages, one at a
  // time and in order, to `send` (Sent(const Message&)), without holding the
  // outbox's lock while it runs. Returns what the outage came to once this
  // flush has emptied the outbox of everything kept since the last such
  // report; nothing otherwise.
  template <typename SendFn>
  std::optional<Flushed> Flush(SendFn&& send, std::size_t limit = kChunk) EXCLUDES(mu_) {
    for (std::size_t n = 0; n < std::min(limit, kChunk); ++n) {
      std::optional<Taken> next = TakeOldest();
      if (!next) break;
      const Sent sent = send(std::as_const(next->message));
      Settle(sent, std::move(*next));
      if (sent == Sent::kKept || sent == Sent::kTakenLast) return std::nullopt;
    }
    return ReportIfEmptied();
  }

  void ReportFlushed(const Flushed& flushed) const { outbox_log::Flushed(name_, flushed); }

  // The queue is closing. Without a store, gives up every message held and
  // logs how many; with one, writes what memory held to it, for the next
  // start, and logs that.
  void DropAll() EXCLUDES(mu_) {
    std::size_t unsent = 0;
    std::size_t kept = 0;
    {
      MutexLock lock(mu_);
      closed_ = true;
      room_.NotifyAll();
      for (; !queue_.empty(); queue_.pop_front()) {
        if (!store_ || !AppendLocked(queue_.front())) ++unsent;
      }
      DropLocked(unsent);
      kept_ = dropped_ = 0;
      UpdateGaugesLocked();
      kept = static_cast<std::size_t>(stored_);
    }
    if (store_) (void)store_->Sync();
    if (unsent > 0) outbox_log::Unsent(name_, unsent);
    if (store_ && kept > 0) outbox_log::Kept(name_, kept, store_->dir());
  }

 private:
  // A message on its way to `send`, with where it came from.
  struct Taken {
    Message message;
    std::optional<StoredMessage> stored;  // read from the store: released once sent
  };

  void PushInMemoryLocked(Message message) REQUIRES(mu_) {
    if (store_ && buffer_.Blocks()) {
      queue_.push_back(std::move(message));  // nothing is given up: publishers wait instead
    } else if (capacity_ == 0) {
      DropLocked(1);
    } else {
      if (queue_.size() >= capacity_) {
        queue_.pop_front();
        DropLocked(1);
      }
      queue_.push_back(std::move(message));
    }
  }

  // Appends to the store, making room first by the policy; false when the
  // message must stay in memory instead.
  bool PushStoredLocked(const Message& message) REQUIRES(mu_) {
    if (store_->WouldOverflow(RecordBytes(message))) {
      if (buffer_.Blocks()) return false;
      const std::uint64_t dropped = store_->DropOldest();
      stored_ -= std::min(stored_, dropped);
      if (dropped > 0) {
        if (dropped_ == 0) stored_dropping_ = true;
        DropLocked(static_cast<std::size_t>(dropped));
      }
      if (store_->WouldOverflow(RecordBytes(message))) {
        // Larger than the whole store: given up itself.
        if (dropped_ == 0) stored_dropping_ = true;
        DropLocked(1);
        return true;
      }
    }
    return AppendLocked(message);
  }

  bool AppendLocked(const Message& message) REQUIRES(mu_) {
    const auto parts = OutboxRecord<Message>::Parts(message);
    Status appended = store_->Append(std::span<const std::string_view>(parts.data(), parts.size()),
                                     OutboxRecord<Message>::Payload(message));
    if (appended) {
      ++stored_;
      return true;
    }
    if (!in_memory_) {
      in_memory_ = true;  // said once per spell in memory
      failure_ = appended.error().text();
      notice_ = true;
    }
    return false;
  }

  static std::size_t RecordBytes(const Message& message) {
    std::size_t size = store_format::kHeaderBytes + 9 + OutboxRecord<Message>::Payload(message).size();
    for (std::string_view part : OutboxRecord<Message>::Parts(message)) size += 4 + part.size();
    return size;
  }

  // The oldest message (the store's before memory's), marked as being sent;
  // nothing when the outbox is empty.
  std::optional<Taken> TakeOldest() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (store_ && stored_ > 0) {
      std::optional<StoredMessage> read = store_->Peek();
      if (!read) {
        stored_ = 0;  // the count held damage that opening could not see
        break;
      }
      StoredMessage where;
      where.segment = read->segment;
      where.offset = read->offset;
      std::optional<Message> message = OutboxRecord<Message>::From(std::move(*read));
      if (!message) {
        store_->Release(where);
        --stored_;
        DropLocked(1);
        continue;
      }
      ++sending_;
      return Taken{std::move(*message), std::move(where)};
    }
    if (queue_.empty()) return std::nullopt;
    std::optional<Taken> oldest(Taken{std::move(queue_.front()), std::nullopt});
    queue_.pop_front();
    ++sending_;
    return oldest;
  }

  void Settle(Sent sent, Taken taken) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --sending_;
    if (sent == Sent::kRefused) DropLocked(1);
    if (sent == Sent::kTaken || sent == Sent::kTakenLast) counters_.replayed.Add();
    if (taken.stored) {
      if (sent != Sent::kKept) {
        store_->Release(*taken.stored);
        stored_ -= std::min<std::uint64_t>(stored_, 1);
      }
    } else if (sent == Sent::kKept) {
      queue_.push_front(std::move(taken.message));
      // Pushes made meanwhile may have filled it: the oldest go.
      if (!store_ || !buffer_.Blocks()) {
        for (; queue_.size() > capacity_; queue_.pop_front()) DropLocked(1);
      }
    }
    if (queue_.empty()) {
      in_memory_ = false;  // the disk is tried again
      room_.NotifyAll();
    }
    UpdateGaugesLocked();
  }

  std::optional<Flushed> ReportIfEmptied() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (kept_ == 0 || !queue_.empty() || sending_ != 0 || stored_ != 0) return std::nullopt;
    Flushed flushed{kept_ - std::min(kept_, dropped_), dropped_};
    const bool report = outage_ || dropped_ != 0;
    kept_ = dropped_ = 0;
    outage_ = false;
    stored_dropping_ = false;
    if (!report) return std::nullopt;
    return flushed;
  }

  void DropLocked(std::size_t n) REQUIRES(mu_) {
    dropped_ += n;
    counters_.dropped.Add(n);
  }

  void UpdateGaugesLocked() REQUIRES(mu_) {
    counters_.buffered.Set(static_cast<std::int64_t>(queue_.size() + stored_));
    if (!store_) return;
    counters_.stored.Set(static_cast<std::int64_t>(stored_));
    counters_.stored_bytes.Set(static_cast<std::int64_t>(store_->bytes()));
    counters_.stored_oldest_ms.Set(store_->oldest_ms().value_or(0));
  }

  const std::string_view name_;
  const std::size_t capacity_;
  QueueCounters& counters_;
  const BufferConfig buffer_;
  const std::unique_ptr<DiskStore> store_;  // none without a directory, or when it could not be opened

  mutable Mutex mu_;
  CondVar room_;  // the memory queue has emptied, or the outbox closed
  std::deque<Message> queue_ GUARDED_BY(mu_);
  std::uint64_t stored_ GUARDED_BY(mu_) = 0;  // messages in the store
  std::size_t sending_ GUARDED_BY(mu_) = 0;   // taken by Flush, not settled yet
  std::size_t kept_ GUARDED_BY(mu_) = 0;      // pushed since the last report
  std::size_t dropped_ GUARDED_BY(mu_) = 0;   // of those, given up
  bool outage_ GUARDED_BY(mu_) = false;       // of those, some were kept while the broker was away
  bool closed_ GUARDED_BY(mu_) = false;
  bool in_memory_ GUARDED_BY(mu_) = false;         // the store failed: memory until it empties
  bool notice_ GUARDED_BY(mu_) = false;            // the last push has something to log
  bool drop_notice_ GUARDED_BY(mu_) = false;       // the first drop of the outage is to be logged
  bool stored_dropping_ GUARDED_BY(mu_) = false;   // that drop was the store's
  std::optional<std::string> failure_ GUARDED_BY(mu_);  // the store's failure, to be logged
};

}  // namespace rowcast::mq
