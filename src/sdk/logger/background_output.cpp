#include "sdk/logger/background_output.h"

namespace rowcast::logger {
namespace {

using Clock = std::chrono::steady_clock;

// A record this large waits for the queue to be written and is then written
// by its own thread: queued, it would take most of the buffer.
constexpr std::size_t kLargeRecord = BackgroundOutput::kMaxQueuedBytes / 4;
// A batch buffer that grew past this is let go once written: a burst does
// not pin its memory.
constexpr std::size_t kKeepCapacity = 2 * BackgroundOutput::kBatchBytes;

}  // namespace

BackgroundOutput::BackgroundOutput(std::shared_ptr<Output> sink)
    : sink_(std::move(sink)), writer_([this] { WriterLoop(); }) {}

BackgroundOutput::~BackgroundOutput() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_writer_.NotifyAll();
  writer_.join();  // writes what is queued first
}

Status BackgroundOutput::Write(std::string_view record) {
  MutexLock lock(mu_);
  if (record.size() >= kLargeRecord) {
    while (writing_ || !queued_.ends.empty()) written_.Wait(mu_);
    return WriteThrough(record);
  }
  if (MayWriteThrough()) return WriteThrough(record);
  return Queue(record);
}

Status BackgroundOutput::WriteRecords(std::string_view records, std::span<const std::size_t> ends) {
  Status first;
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    Status one = Write(records.substr(begin, end - begin));
    if (!one && first) first = std::move(one);
    begin = end;
  }
  return first;
}

bool BackgroundOutput::MayWriteThrough() {
  if (writing_ || !queued_.ends.empty()) return false;
  if (window_records_ >= kWriteThroughRecords) {
    const auto now = Clock::now();
    if (now - window_start_ < kWriteThroughWindow) return false;
    window_records_ = 0;
  }
  if (window_records_++ == 0) window_start_ = Clock::now();
  return true;
}

Status BackgroundOutput::WriteThrough(std::string_view record) {
  writing_ = true;
  ++writes_begun_;
  // Let go of the lock for the write; the caller's scoped lock still owns it.
  mu_.Unlock();
  const std::size_t end = record.size();
  const std::size_t dropped = sink_->WriteRecordsCountingDrops(record, {&end, 1});
  mu_.Lock();
  writing_ = false;
  ++writes_done_;
  dropped_ += dropped;
  written_.NotifyAll();
  // Records queued while this one was written are the writer's now.
  if (!queued_.ends.empty()) wake_writer_.NotifyOne();
  if (dropped != 0) return Fail("log record dropped: the output refused it");
  return {};
}

Status BackgroundOutput::Queue(std::string_view record) {
  if (queued_.records.size() + record.size() > kMaxQueuedBytes) {
    ++dropped_;
    return Fail("log record dropped: the log output cannot keep up");
  }
  const bool first = queued_.ends.empty();
  const bool batch_full_before = queued_.records.size() >= kBatchBytes;
  queued_.records += record;
  queued_.ends.push_back(queued_.records.size());
  // The writer waits for the first record, then lingers until the batch is full.
  if (first || (!batch_full_before && queued_.records.size() >= kBatchBytes)) wake_writer_.NotifyOne();
  return {};
}

void BackgroundOutput::Flush() {
  MutexLock lock(mu_);
  // What is queued goes out with the next write; what is being written, with this one.
  const std::uint64_t target = writes_begun_ + (queued_.ends.empty() ? 0 : 1);
  ++flushing_;
  wake_writer_.NotifyOne();
  while (writes_done_ < target) written_.Wait(mu_);
  --flushing_;
}

std::uint64_t BackgroundOutput::DroppedRecords() const {
  MutexLock lock(mu_);
  return dropped_;
}

void BackgroundOutput::AwaitBatch() {
  const auto deadline = Clock::now() + kLinger;
  while (!stopping_ && flushing_ == 0 && queued_.records.size() < kBatchBytes) {
    if (!wake_writer_.WaitUntil(mu_, deadline)) return;
  }
}

void BackgroundOutput::WriterLoop() {
  MutexLock lock(mu_);
  for (;;) {
    while (writing_ || (queued_.ends.empty() && !stopping_)) wake_writer_.Wait(mu_);
    if (queued_.ends.empty()) return;  // stopping, and everything is written
    // No thread writes through while records are queued, so the queue only grows here.
    AwaitBatch();
    std::swap(batch_, queued_);
    writing_ = true;
    ++writes_begun_;
    lock.Unlock();
    const std::size_t dropped = sink_->WriteRecordsCountingDrops(batch_.records, batch_.ends);
    batch_.records.clear();
    batch_.ends.clear();
    if (batch_.records.capacity() > kKeepCapacity) batch_ = {};
    lock.Lock();
    writing_ = false;
    ++writes_done_;
    dropped_ += dropped;
    written_.NotifyAll();
  }
}

}  // namespace rowcast::logger
