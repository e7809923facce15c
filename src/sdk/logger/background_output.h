// BackgroundOutput: an Output that takes records off the logging threads and
// has one writer thread of its own write them to the output it wraps, many
// records per write(2).
//
// While logging is light, a record is written at once by the thread that
// logs it, so it is in the file when its call returns (tail -f and a crash
// right after it see it). Once records come faster than kWriteThroughRecords
// per kWriteThroughWindow, they are queued instead: Write appends the record
// to a bounded buffer under a short lock, with no I/O under it, and returns.
// The writer thread lets records gather for up to kLinger (or until
// kBatchBytes wait) and writes what waits with one WriteRecords, so records
// of every thread stay whole, in the order they were taken, and each
// thread's records keep their order.
//
// A logging thread never waits for the disk beyond the buffer: a record that
// does not fit into what is left of kMaxQueuedBytes is dropped whole, and
// counted. Records the wrapped output refuses (the disk full, an output
// error) are dropped and counted as well. A record too large for the buffer
// is written by its own thread once the queue is written.
//
// Flush returns once every record taken before the call is written or
// dropped; the handler calls it after each error-level record and the
// process before it ends. The destructor writes what is queued and stops
// the writer thread.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/base/mutex.h"
#include "sdk/logger/output.h"

namespace rowcast::logger {

class BackgroundOutput final : public Output {
 public:
  // Records written by their own thread per window before records are queued.
  static constexpr std::size_t kWriteThroughRecords = 32;
  static constexpr std::chrono::milliseconds kWriteThroughWindow{10};
  // How long the writer lets queued records gather, at most.
  static constexpr std::chrono::milliseconds kLinger{5};
  // Bytes queued that the writer writes without waiting for more.
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  // Bytes that may wait for the writer; more are dropped.
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  explicit BackgroundOutput(std::shared_ptr<Output> sink);
  ~BackgroundOutput() override;
  BackgroundOutput(const BackgroundOutput&) = delete;
  BackgroundOutput& operator=(const BackgroundOutput&) = delete;

  // Writes `record` at once (light logging, or a record too large to queue)
  // or queues it. Fails when the record was dropped: the queue full, or the
  // output refused it.
  Status Write(std::string_view record) override EXCLUDES(mu_);
  // Each record as Write takes it.
  Status WriteRecords(std::string_view records, std::span<const std::size_t> ends) override EXCLUDES(mu_);
  bool AcceptsConcurrentWrites() const override { return true; }
  void Flush() override EXCLUDES(mu_);
  std::uint64_t DroppedRecords() const override EXCLUDES(mu_);

 private:
  struct Batch {
    std::string records;
    std::vector<std::size_t> ends;  // where each record ends in `records`
  };

  // Whether the calling thread may write its record itself now.
  bool MayWriteThrough() REQUIRES(mu_);
  // Writes `record` from the calling thread; lets go of the lock meanwhile.
  Status WriteThrough(std::string_view record) REQUIRES(mu_);
  Status Queue(std::string_view record) REQUIRES(mu_);
  void WriterLoop() EXCLUDES(mu_);
  // Waits until queued records are due: enough of them, a flush asked for,
  // the linger over, or the object stopping.
  void AwaitBatch() REQUIRES(mu_);

  const std::shared_ptr<Output> sink_;

  mutable Mutex mu_;
  CondVar wake_writer_;  // records queued, a flush asked for, stopping
  CondVar written_;      // a write finished
  Batch queued_ GUARDED_BY(mu_);
  // Writes to sink_, one at a time, numbered: those begun and those done.
  // Flush waits for the one that writes what is queued at its call.
  std::uint64_t writes_begun_ GUARDED_BY(mu_) = 0;
  std::uint64_t writes_done_ GUARDED_BY(mu_) = 0;
  int flushing_ GUARDED_BY(mu_) = 0;  // threads in Flush: the writer does not linger
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;  // some thread is writing to sink_
  bool stopping_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point window_start_ GUARDED_BY(mu_);
  std::size_t window_records_ GUARDED_BY(mu_) = 0;
  // The writer's own: what it writes now, kept for its capacity.
  Batch batch_;
  std::thread writer_;  // last: starts once the members above exist
};

}  // namespace rowcast::logger
