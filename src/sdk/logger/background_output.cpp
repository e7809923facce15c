#include "sdk/logger/background_output.h"

#include <algorithm>

namespace rowcast::logger {
namespace {

using Clock = std::chrono::steady_clock;

// A record this large waits for what is staged to be written and is then
// written by its own thread: staged, it would take most of a buffer.
constexpr std::size_t kLargeRecord = BackgroundOutput::kMaxQueuedBytes / 4;
// A buffer that grew past this is let go once written: a burst does not pin
// its memory.
constexpr std::size_t kKeepCapacity = 2 * BackgroundOutput::kBatchBytes;

void ReleaseIfLarge(std::string& s) {
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

}  // namespace

// One logging thread's records waiting for the writer. Owned by the thread
// (through its thread-local list) and by the output's list, so that what a
// thread staged before it ended is still written. Aligned so that two
// threads' stages never share a cache line (nor its prefetched neighbour).
struct alignas(128) BackgroundOutput::Stage {
  explicit Stage(const BackgroundOutput* o) : owner(o) {}

  // The output this stage belongs to; cleared when the output is destroyed,
  // so that a later output at the same address is not taken for it.
  std::atomic<const BackgroundOutput*> owner;
  Mutex mu;
  std::string records GUARDED_BY(mu);
  std::vector<std::size_t> ends GUARDED_BY(mu);
  // The writer's, under sink_mu_: the records it took from this stage and
  // writes now; emptied again before it takes more.
  Batch taken;
  // The logging thread's own: its records written through in this window.
  Clock::time_point window_start;
  std::size_t window_records = 0;

  // Whether the thread logs lightly enough to write its record itself.
  bool MayWriteThrough() {
    if (window_records >= kWriteThroughRecords) {
      const auto now = Clock::now();
      if (now - window_start < kWriteThroughWindow) return false;
      window_records = 0;
    }
    if (window_records++ == 0) window_start = Clock::now();
    return true;
  }
};

BackgroundOutput::BackgroundOutput(std::shared_ptr<Output> sink)
    : sink_(std::move(sink)), writer_([this] { WriterLoop(); }) {}

BackgroundOutput::~BackgroundOutput() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_writer_.NotifyAll();
  writer_.join();  // writes what is staged first
  MutexLock lock(mu_);
  for (const auto& stage : stages_) stage->owner.store(nullptr, std::memory_order_relaxed);
}

BackgroundOutput::Stage* BackgroundOutput::ThisThreadsStage() {
  // The list outlives neither its thread nor, through `gone`, its own
  // destruction: a record logged while the thread ends is written directly.
  thread_local bool gone = false;
  struct ThreadStages {
    std::vector<std::shared_ptr<Stage>> stages;
    ~ThreadStages() { gone = true; }
  };
  if (gone) return nullptr;
  thread_local ThreadStages mine;
  for (const auto& stage : mine.stages) {
    if (stage->owner.load(std::memory_order_relaxed) == this) return stage.get();
  }
  std::erase_if(mine.stages, [](const auto& s) { return s->owner.load(std::memory_order_relaxed) == nullptr; });
  auto stage = std::make_shared<Stage>(this);
  {
    MutexLock lock(mu_);
    stages_.push_back(stage);
  }
  mine.stages.push_back(stage);
  return stage.get();
}

Status BackgroundOutput::Write(std::string_view record) {
  Stage* stage = record.size() < kLargeRecord ? ThisThreadsStage() : nullptr;
  if (stage == nullptr) return WriteAfterStaged(record);
  MutexLock lock(stage->mu);
  // With nothing staged and the output free, no record taken earlier can
  // still be on its way.
  if (stage->ends.empty() && !staged_any_.load(std::memory_order_relaxed) && stage->MayWriteThrough() &&
      sink_mu_.TryLock()) {
    MutexLock sink(sink_mu_, std::adopt_lock);
    lock.Unlock();
    return WriteThrough(record);
  }
  bool now_full = false;
  Status staged = StageRecord(*stage, record, now_full);
  lock.Unlock();
  if (staged) WakeWriter(now_full);
  return staged;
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

Status BackgroundOutput::StageRecord(Stage& stage, std::string_view record, bool& now_full) {
  if (stage.records.size() + record.size() > kMaxQueuedBytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Fail("log record dropped: the log output cannot keep up");
  }
  if (stage.ends.empty() && !staged_any_.load(std::memory_order_relaxed)) {
    staged_any_.store(true, std::memory_order_relaxed);
  }
  const bool full_before = stage.records.size() >= kBatchBytes;
  stage.records += record;
  stage.ends.push_back(stage.records.size());
  now_full = !full_before && stage.records.size() >= kBatchBytes;
  if (now_full) stage_full_.store(true, std::memory_order_relaxed);
  return {};
}

Status BackgroundOutput::WriteThrough(std::string_view record) {
  const std::size_t end = record.size();
  const std::size_t dropped = sink_->WriteRecordsCountingDrops(record, {&end, 1});
  if (dropped == 0) return {};
  dropped_.fetch_add(dropped, std::memory_order_relaxed);
  return Fail("log record dropped: the output refused it");
}

Status BackgroundOutput::WriteAfterStaged(std::string_view record) {
  Flush();
  MutexLock sink(sink_mu_);
  return WriteThrough(record);
}

void BackgroundOutput::WakeWriter(bool stage_now_full) {
  // Staging happened under the stage's lock, which the writer takes after
  // it set writer_idle_: either it finds the record or this sees the flag.
  if (!stage_now_full) {
    if (!writer_idle_.load(std::memory_order_relaxed) || !writer_idle_.exchange(false)) return;
  }
  MutexLock lock(mu_);
  wake_writer_.NotifyOne();
}

void BackgroundOutput::Flush() {
  MutexLock lock(mu_);
  // The writer's next round starts after this and takes every record staged before it.
  const std::uint64_t target = ++flush_asked_;
  wake_writer_.NotifyOne();
  while (flush_done_ < target) written_.Wait(mu_);
}

bool BackgroundOutput::AnyStaged() {
  MutexLock lock(mu_);
  return std::any_of(stages_.begin(), stages_.end(), [](const std::shared_ptr<Stage>& s) {
    MutexLock stage(s->mu);
    return !s->ends.empty();
  });
}

void BackgroundOutput::AwaitRecords() {
  writer_idle_.store(true);
  if (AnyStaged()) {
    writer_idle_.store(false);
    return;
  }
  MutexLock lock(mu_);
  while (writer_idle_.load() && !stopping_ && !FlushAsked()) wake_writer_.Wait(mu_);
  writer_idle_.store(false);
}

void BackgroundOutput::Linger() {
  const auto deadline = Clock::now() + kLinger;
  while (!stopping_ && !FlushAsked() && !stage_full_.load(std::memory_order_relaxed)) {
    if (!wake_writer_.WaitUntil(mu_, deadline)) return;
  }
}

void BackgroundOutput::CollectStaged() {
  MutexLock lock(mu_);
  stage_full_.store(false, std::memory_order_relaxed);
  // Cleared before the stages are read: a record staged after its stage was
  // read sets it again (under the stage's lock, which orders the two).
  staged_any_.store(false, std::memory_order_relaxed);
  for (const auto& stage : stages_) {
    MutexLock staged(stage->mu);
    if (stage->ends.empty()) continue;
    // A swap under the thread's lock: it goes on at once, with the buffers
    // written the round before, and never waits for a copy.
    std::swap(stage->records, stage->taken.records);
    std::swap(stage->ends, stage->taken.ends);
    taken_.push_back(stage);
  }
  // A stage only this list holds belongs to a thread that ended and is empty.
  std::erase_if(stages_, [](const std::shared_ptr<Stage>& s) { return s.use_count() == 1; });
}

void BackgroundOutput::WriteTaken() {
  for (const auto& stage : taken_) {
    Batch& batch = stage->taken;
    dropped_.fetch_add(sink_->WriteRecordsCountingDrops(batch.records, batch.ends), std::memory_order_relaxed);
    batch.records.clear();
    batch.ends.clear();
    ReleaseIfLarge(batch.records);
  }
  taken_.clear();
}

void BackgroundOutput::WriterLoop() {
  for (bool stopping = false; !stopping;) {
    AwaitRecords();
    std::uint64_t serving = 0;
    {
      MutexLock lock(mu_);
      Linger();
      serving = flush_asked_;
      // No thread writes while the object is destroyed: this round is the last.
      stopping = stopping_;
    }
    {
      // Waits out a thread writing through, so a flush covers its record too.
      MutexLock sink(sink_mu_);
      CollectStaged();
      WriteTaken();
    }
    MutexLock lock(mu_);
    flush_done_ = std::max(flush_done_, serving);
    written_.NotifyAll();
  }
}

}  // namespace rowcast::logger
