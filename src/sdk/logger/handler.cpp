#include "sdk/logger/handler.h"

#include "sdk/logger/scratch.h"

namespace rowcast::logger {
namespace {

// Bytes of records that may wait for the writer before loggers wait for it.
constexpr std::size_t kMaxWaitingBytes = std::size_t{1} << 20;

}  // namespace

Handler::Handler(std::shared_ptr<Output> output, std::shared_ptr<const Threshold> threshold)
    : output_(std::move(output)), threshold_(std::move(threshold)) {}

void Handler::Handle(const Record& record) const {
  ScratchBuffer buf;
  // Room for a large message up front: growing by doubling would briefly
  // hold twice its size.
  buf.str().reserve(record.message.size() + record.message.size() / 16 + record.attrs.size() +
                    record.context_attrs.size() + 256);
  Format(buf.str(), record);
  if (output_->AcceptsConcurrentWrites()) {
    (void)output_->Write(buf.str());  // a record that cannot be written is dropped
  } else {
    Commit(buf.str());
  }
  // An error may be the process's last words: it is in the output before the caller goes on.
  if (record.level >= RecordLevel::kError) Flush();
}

void Handler::Commit(std::string_view record) const {
  {
    MutexLock lock(mu_);
    // Bounds what a writer slower than the loggers leaves piling up.
    while (writing_ && waiting_.records.size() >= kMaxWaitingBytes) taken_.Wait(mu_);
    if (writing_) {
      waiting_.records += record;
      waiting_.ends.push_back(waiting_.records.size());
      return;
    }
    writing_ = true;
  }
  WriteAsWriter(record);
}

void Handler::WriteAsWriter(std::string_view record) const {
  (void)output_->Write(record);  // a record that cannot be written is dropped
  MutexLock lock(mu_);
  while (!waiting_.ends.empty()) {
    std::swap(batch_, waiting_);
    lock.Unlock();
    taken_.NotifyAll();
    (void)output_->WriteRecords(batch_.records, batch_.ends);
    batch_.records.clear();
    batch_.ends.clear();
    if (batch_.records.capacity() > kMaxWaitingBytes) batch_ = {};  // a burst does not pin its memory
    lock.Lock();
  }
  writing_ = false;
  lock.Unlock();
  taken_.NotifyAll();
}

void Handler::Flush() const {
  {
    MutexLock lock(mu_);
    while (writing_) taken_.Wait(mu_);
  }
  output_->Flush();
}

std::shared_ptr<const Handler> NewHandler(const Config& config, std::shared_ptr<const Threshold> threshold) {
  std::shared_ptr<Output> output = NewOutput(config);
  if (config.Format == "json") return NewJsonHandler(std::move(output), std::move(threshold));
  return NewTextHandler(std::move(output), std::move(threshold));
}

}  // namespace rowcast::logger
