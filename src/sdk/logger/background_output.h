// BackgroundOutput: an Output that takes records off the logging threads and
// has one writer thread of its own write them to the output it wraps, many
// records per write(2).
//
// While a thread logs lightly, its record is written at once by that thread,
// so it is in the file when its call returns (tail -f and a crash right after
// it see it). Once a thread logs faster than kWriteThroughRecords per
// kWriteThroughWindow, or the output is busy with another write, its records
// are staged instead: each logging thread appends to a bounded buffer of its
// own, under a lock that only it and the writer take, with no I/O under it,
// and returns; while any thread has records staged, no thread writes its
// own through. So threads logging at once never wait for one another. The
// writer thread lets records gather for up to kLinger (or until a thread has
// kBatchBytes staged) and writes what each thread staged with one
// WriteRecords, taking it with a swap of buffers under that thread's lock.
// Records stay whole and each thread's records keep their order; records
// that different threads log within the same few milliseconds may be
// written in either order.
//
// A logging thread never waits for the disk beyond its buffer: a record that
// does not fit into what is left of its thread's kMaxQueuedBytes is dropped
// whole, and counted. Records the wrapped output refuses (the disk full, an
// output error) are dropped and counted as well. A record too large for a
// buffer is written by its own thread once what is staged is written.
//
// Flush returns once every record taken before the call is written or
// dropped; the handler calls it after each error-level record and the
// process before it ends. The destructor writes what is staged and stops
// the writer thread.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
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
  // Records a thread writes itself per window before its records are staged.
  static constexpr std::size_t kWriteThroughRecords = 32;
  static constexpr std::chrono::milliseconds kWriteThroughWindow{10};
  // How long the writer lets staged records gather, at most.
  static constexpr std::chrono::milliseconds kLinger{5};
  // Bytes staged by one thread that the writer writes without waiting for more.
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  // Bytes that may wait for the writer, per logging thread; more are dropped.
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  explicit BackgroundOutput(std::shared_ptr<Output> sink);
  ~BackgroundOutput() override;
  BackgroundOutput(const BackgroundOutput&) = delete;
  BackgroundOutput& operator=(const BackgroundOutput&) = delete;

  // Writes `record` at once (light logging, or a record too large to stage)
  // or stages it. Fails when the record was dropped: its thread's buffer
  // full, or the output refused it.
  Status Write(std::string_view record) override EXCLUDES(mu_, sink_mu_);
  // Each record as Write takes it.
  Status WriteRecords(std::string_view records, std::span<const std::size_t> ends) override EXCLUDES(mu_, sink_mu_);
  bool AcceptsConcurrentWrites() const override { return true; }
  void Flush() override EXCLUDES(mu_);
  std::uint64_t DroppedRecords() const override { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Stage;
  struct Batch {
    std::string records;
    std::vector<std::size_t> ends;  // where each record ends in `records`
  };

  // The calling thread's stage, made on its first record; null while the
  // thread is ending (its thread-local storage gone).
  Stage* ThisThreadsStage() EXCLUDES(mu_);
  // Appends `record` to `stage` (whose lock the caller holds, beyond what
  // the analysis follows) or drops it; `now_full` tells whether the stage
  // just reached kBatchBytes.
  Status StageRecord(Stage& stage, std::string_view record, bool& now_full) NO_THREAD_SAFETY_ANALYSIS;
  // Writes `record` from the calling thread, holding the output.
  Status WriteThrough(std::string_view record) REQUIRES(sink_mu_);
  // Writes `record` from the calling thread once everything staged is written.
  Status WriteAfterStaged(std::string_view record) EXCLUDES(mu_, sink_mu_);
  // Lets a sleeping writer know that records are staged, and a lingering
  // one that a stage is full.
  void WakeWriter(bool stage_now_full) EXCLUDES(mu_);

  void WriterLoop() EXCLUDES(mu_, sink_mu_);
  // Returns once some thread may have staged records, a flush is asked for,
  // or the object stops.
  void AwaitRecords() EXCLUDES(mu_);
  // Waits while the staged records are not yet due: no flush asked for, no
  // thread's stage full, not stopping, the linger not over.
  void Linger() REQUIRES(mu_);
  bool AnyStaged() EXCLUDES(mu_);
  // Takes every thread's staged records into taken_, in the order the
  // threads first logged; lets go of the stages of threads that ended.
  void CollectStaged() REQUIRES(sink_mu_) EXCLUDES(mu_);
  // Writes what CollectStaged took, stage by stage.
  void WriteTaken() REQUIRES(sink_mu_);
  bool FlushAsked() const REQUIRES(mu_) { return flush_asked_ != flush_done_; }

  const std::shared_ptr<Output> sink_;

  // Held by whoever writes to sink_: the writer or a thread writing through.
  Mutex sink_mu_;
  std::vector<std::shared_ptr<Stage>> taken_ GUARDED_BY(sink_mu_);  // stages with records taken this round

  mutable Mutex mu_;
  CondVar wake_writer_;  // records staged, a flush asked for, stopping
  CondVar written_;      // a writer round finished
  std::vector<std::shared_ptr<Stage>> stages_ GUARDED_BY(mu_);
  // Flushes asked for and served, numbered: the writer serves all those
  // asked for when it starts a round.
  std::uint64_t flush_asked_ GUARDED_BY(mu_) = 0;
  std::uint64_t flush_done_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Set by the writer before it sleeps; the first thread to stage a record
  // then clears it and wakes the writer, the others pass by.
  std::atomic<bool> writer_idle_{false};
  std::atomic<bool> stage_full_{false};
  // Some thread has records staged: no thread writes through meanwhile, so
  // that a record is not written before one another thread logged earlier.
  std::atomic<bool> staged_any_{false};  // some thread has kBatchBytes staged
  std::atomic<std::uint64_t> dropped_{0};
  std::thread writer_;  // last: starts once the members above exist
};

}  // namespace rowcast::logger
