// Handler: turns records into bytes on an Output, in one of three forms.
//
//  - JSON:  {"time":"2024-05-06T10:11:12.345678+08:00","level":"INFO","msg":"...","module":"..."}
//           time in local RFC 3339 with up to nine fraction digits (trailing
//           zeros dropped), strings escaped but <, > and & left as they are.
//  - text:  time=2024-05-06T10:11:12.345+08:00 level=INFO msg="a b" module=启动驱动
//           exactly three fraction digits; quoting as in text_form.h.
//  - plain: 2024/05/06 10:11:12 INFO a b module=启动驱动
//           the process's plain form, used by the default logger until the
//           logger is initialised; the message is written as it is.
// Each record ends with a newline.
//
// Attributes are rendered into a fragment once, when a logger is derived
// (Append* below), and the fragment is copied into every record: a JSON
// fragment is `,"key":value` per attribute, a text fragment ` key=value`.
// Derived loggers share their parent's handler, so fragments always match the
// handler's form.
//
// Handle formats each record into a per-thread buffer, without a lock. An
// output that takes concurrent writes (the configured outputs, which queue
// records for a writer thread: background_output.h) gets it at once. Any
// other output is written as a group commit: one thread at a time writes; a
// thread whose record arrives meanwhile appends it to the records waiting
// and goes on without waiting for the write, and the writing thread writes
// what waits in one WriteRecords before it returns. So records of concurrent
// threads never interleave, each thread's records keep their order, and
// threads logging together do not queue up behind one another's writes.
// After an error-level record Handle flushes: the record is in the output
// (or dropped) when Handle returns. Output failures are dropped: logging
// never fails the caller.
//
// Thread-safety: a Handler is immutable apart from its records in waiting and
// may be shared freely (through shared_ptr). The threshold it reads is an
// atomic shared with the loggers that write through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/mutex.h"
#include "sdk/base/value.h"
#include "sdk/logger/config.h"
#include "sdk/logger/level.h"
#include "sdk/logger/output.h"

namespace rowcast::logger {

// A threshold: the record level (as int) from which records are written.
using Threshold = std::atomic<int>;

struct Record {
  RecordLevel level;
  Time time;
  std::string_view message;
  std::string_view attrs;          // the logger's pre-rendered attributes
  std::string_view context_attrs;  // attributes of a context given with this record only
};

class Handler {
 public:
  Handler(std::shared_ptr<Output> output, std::shared_ptr<const Threshold> threshold);
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const Threshold& threshold() const { return *threshold_; }
  bool Enabled(RecordLevel level) const {
    return static_cast<int>(level) >= threshold_->load(std::memory_order_relaxed);
  }

  // Append one attribute in this handler's form to a fragment.
  virtual void AppendString(std::string& attrs, std::string_view key, std::string_view value) const = 0;
  virtual void AppendInt(std::string& attrs, std::string_view key, std::int64_t value) const = 0;
  // Any Value: text as AppendString, numbers as numbers, times as the record
  // time is written, lists, maps and bytes in their JSON form.
  virtual void AppendValue(std::string& attrs, std::string_view key, const Value& value) const = 0;

  // Appends the whole record, newline included, to `out`.
  virtual void Format(std::string& out, const Record& record) const = 0;

  // Formats `record` and writes it to the output in one piece. Does not check
  // the level: callers test Enabled first, before they format the message.
  void Handle(const Record& record) const EXCLUDES(mu_);

  // Returns once every record whose Handle has returned is in the output
  // (or dropped). For the process's last words before it ends without
  // unwinding.
  void Flush() const EXCLUDES(mu_);

  // Records the output dropped because it could not keep up or refused them.
  std::uint64_t DroppedRecords() const { return output_->DroppedRecords(); }

 private:
  // Records appended while a thread writes, back to back, and where each ends.
  struct Waiting {
    std::string records;
    std::vector<std::size_t> ends;
  };

  // Writes `record` to an output that takes one writer at a time.
  void Commit(std::string_view record) const EXCLUDES(mu_);
  // Writes `record` and then what waits, until nothing does. REQUIRES: this
  // thread has become the writer (writing_).
  void WriteAsWriter(std::string_view record) const EXCLUDES(mu_);

  const std::shared_ptr<Output> output_;
  const std::shared_ptr<const Threshold> threshold_;
  mutable Mutex mu_;
  mutable bool writing_ GUARDED_BY(mu_) = false;  // a thread is writing
  mutable Waiting waiting_ GUARDED_BY(mu_);       // empty while nobody writes
  // The writer's own, touched only by the thread that set writing_, outside
  // mu_ (so beyond what the analysis can follow): what it writes now.
  mutable Waiting batch_;
  mutable CondVar taken_;  // the writer took or finished what waited
};

std::shared_ptr<const Handler> NewJsonHandler(std::shared_ptr<Output> output,
                                              std::shared_ptr<const Threshold> threshold);
std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Output> output,
                                              std::shared_ptr<const Threshold> threshold);
// The plain form on `output`, writing information and above, always.
std::shared_ptr<const Handler> NewPlainHandler(std::shared_ptr<Output> output);

// The handler the settings choose: exactly "json" gives JSON records, any
// other Format text records; the output as NewOutput chooses.
std::shared_ptr<const Handler> NewHandler(const Config& config, std::shared_ptr<const Threshold> threshold);

}  // namespace rowcast::logger
