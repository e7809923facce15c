// RotatingFile: the log file output, rotated by size.
//
// The file is opened on the first write. Before a write that would take it
// past the maximum size, the file is renamed to its rotated name and a fresh
// file is created under the configured name:
//
//   /var/log/app.log  →  /var/log/app-2024-05-06T10-11-12.345.log
//
// (base name without extension, "-", the UTC time of rotation with "-"
// between the time parts, the extension). Missing directories are created
// with mode 0755, a new file with 0600 (a rotated file's successor keeps the
// mode the operator gave the old one). A single write larger than the
// maximum size is refused.
//
// After the first open and after each rotation, a background thread of this
// object tidies the rotated files of this log (recognised by the name
// pattern, with or without ".gz"): it deletes those beyond the newest
// `max_backups` and those whose name time is more than `max_age_days` old,
// then gzips each remaining plain one into name + ".gz" and removes the plain
// file once the compressed copy is complete.
//
// Thread-safety: Write and WriteRecords serialise writes and rotation under the object's own
// lock; the tidy-up runs on its one thread and never takes that lock. The
// destructor stops the tidy-up thread (after the file it is working on) and
// closes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "sdk/base/mutex.h"
#include "sdk/base/unique_fd.h"
#include "sdk/base/value.h"
#include "sdk/logger/config.h"
#include "sdk/logger/output.h"

namespace rowcast::logger {

class RotatingFile final : public Output {
 public:
  static constexpr std::int64_t kMegabyte = 1024 * 1024;

  struct Options {
    std::string filename;
    std::int64_t max_bytes = 100 * kMegabyte;
    std::uint64_t max_backups = 0;  // rotated files kept; 0: all
    std::int64_t max_age_days = 0;  // 0 or less: no deletion by age
    bool compress = true;
  };
  // Options of the "file" output: RotationSize megabytes (100 when 0 or
  // less), RotationCount, MaxAge, compression on. RotationTime has no meaning.
  static Options OptionsFrom(const Config& config);

  explicit RotatingFile(Options options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `record` with one write(2), opening or rotating the file first
  // when needed. Fails (and writes nothing) when `record` alone is larger
  // than the maximum size, the file cannot be opened or rotated, or the
  // write fails (a part already written, e.g. up to a full disk, is cut off
  // again); the next call tries afresh. An existing file that cannot be opened is left where
  // it is, never moved aside.
  Status Write(std::string_view record) override EXCLUDES(mu_);
  // The records in as few write(2) calls as rotation allows: a rotation
  // falls between records, and each record that alone is larger than the
  // maximum size is refused (the first refusal is returned) while the
  // others are written. A file that cannot be opened or rotated fails the
  // records not yet written.
  Status WriteRecords(std::string_view records, std::span<const std::size_t> ends) override EXCLUDES(mu_);
  std::size_t WriteRecordsCountingDrops(std::string_view records, std::span<const std::size_t> ends) override
      EXCLUDES(mu_);

  // Blocks until every requested tidy-up run has finished.
  void WaitForTidyUp() EXCLUDES(tidy_mu_);

  // The rotated name of `filename` for a rotation at `when` (UTC).
  static std::string BackupName(const std::string& filename, Time when);

 private:
  // WriteRecords, adding the records not written to `unwritten`.
  Status WriteCounting(std::string_view records, std::span<const std::size_t> ends, std::size_t& unwritten)
      EXCLUDES(mu_);
  Status OpenExistingOrNew(std::size_t write_len) REQUIRES(mu_);
  Status OpenNew() REQUIRES(mu_);
  Status Rotate() REQUIRES(mu_);
  Status WriteAll(std::string_view record) REQUIRES(mu_);
  // Removes the last `written` bytes, the part of a write that failed.
  void CutOff(std::int64_t written) REQUIRES(mu_);
  std::string FreeBackupName() const;

  void RequestTidyUp() EXCLUDES(tidy_mu_);
  void TidyUpLoop() EXCLUDES(tidy_mu_);
  void TidyUpOnce() EXCLUDES(tidy_mu_);

  // Constant after construction.
  const Options options_;

  Mutex mu_;
  UniqueFd file_ GUARDED_BY(mu_);
  std::int64_t size_ GUARDED_BY(mu_) = 0;  // bytes in the open file

  // Taken after mu_ when a write asks for a tidy-up.
  Mutex tidy_mu_;
  CondVar tidy_cv_;
  bool tidy_requested_ GUARDED_BY(tidy_mu_) = false;
  bool tidy_running_ GUARDED_BY(tidy_mu_) = false;
  bool stopping_ GUARDED_BY(tidy_mu_) = false;
  std::thread tidy_thread_ GUARDED_BY(tidy_mu_);  // started on the first request
};

}  // namespace rowcast::logger
