// The acquisition jobs: what one tick of a table job or a device job does.
//
// A table job runs its table's statement and matches every row to the
// table's devices by the id column (LogicalUid); a device job runs its
// device's own statement, and every row is a sample of that device. Both
// build each sample's fields from the table's tag list and hand the sample
// to the host's WritePoints.
//
// A job shares its table, read-only, with the configuration it was scheduled
// from and every other job of it; a restart makes a new configuration and
// never changes the records under a run. A job shares its pool with the driver (a restart closes the pool; a run
// then fails its query or its reads and logs it). It reads the host handle
// once per run.
//
// At most one run of a job is under way: Run returns at once while the
// previous run has not finished, with a warning on the first tick it skips
// and again once a minute, then with how long the run has been under way.
//
// Each job counts its runs, skipped ticks, rows and samples in JobCounters
// of its own and is the metrics::Collector of them: labels `table`, and
// `device` for a device job.
//
// Thread-safety: Run and Collect may be called from any thread, concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/api/driver.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/mutex.h"
#include "sdk/logger/logger.h"
#include "sdk/metrics/metrics.h"
#include "sqldriver/models/models.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::services {

// Lets one run of a job in at a time, and paces the warnings of the ticks
// that a run under way makes the job skip.
class RunGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWarnEvery = std::chrono::minutes(1);

  // What a tick does.
  struct Tick {
    bool run = false;   // no run was under way: the caller runs, then calls Finish
    bool warn = false;  // skipped; this tick logs the stall warning
    // Set on the warnings after a run's first: how long it has been under way.
    std::optional<Clock::duration> under_way;
  };
  // Each run warns on its first skipped tick and then once every kWarnEvery.
  Tick TryBegin(Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  void Finish() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  Clock::time_point started_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> last_warning_ GUARDED_BY(mu_);  // of the run under way
};

// What a job counts. The counts are relaxed atomics: a sample costs one
// uncontended increment. The run's own calls (RunStarted to RunEnded) come
// from the one run that RunGuard lets in at a time.
class JobCounters {
 public:
  using Clock = std::chrono::steady_clock;

  JobCounters();

  void TickSkipped() { skipped_ticks_.Add(); }
  void RunStarted();
  void RowRead() { rows_read_.Add(); }
  void SampleSent(bool published) { (published ? samples_published_ : samples_failed_).Add(); }
  // `read`: the run read every row; a run that did not failed (its query,
  // its columns or a row could not be read).
  void RunEnded(bool read);
  // Samples whose publishing failed so far.
  std::uint64_t samples_failed() const { return samples_failed_.value(); }

  // The error that failed the run under way, for the status page (the same
  // text as its log record).
  void NoteError(std::string text) EXCLUDES(error_mu_);

  // Writes the counts with `labels` into a scrape.
  void Collect(metrics::Labels labels, metrics::Exposition& out) const;
  // Adds the job's object to the status page: its table, its device (null
  // for a table job), its state ("waiting" before its first run, "running",
  // "ok" after a run that read every row, "failing" after one that did not),
  // the start and end of its last run and the end of its last good one (RFC
  // 3339, null before there was one), the last error, rows read and samples
  // published and failed.
  void Status(std::string_view table, const std::string* device, metrics::StatusPage& out) const
      EXCLUDES(error_mu_);

 private:
  enum Outcome : int { kNoRunYet, kRunRead, kRunFailed };

  metrics::Counter runs_;
  metrics::Counter failed_runs_;
  metrics::Counter skipped_ticks_;
  metrics::Counter rows_read_;
  metrics::Counter samples_published_;
  metrics::Counter samples_failed_;
  metrics::Histogram run_seconds_{metrics::kRunSecondsBuckets};
  // When the last run that did not fail ended (or the job was made), system
  // clock nanoseconds since the epoch.
  std::atomic<std::int64_t> last_good_ns_;
  // When the run under way started; the run's own.
  Clock::time_point started_;
  // For the status page: system clock nanoseconds (0: never) and the outcome.
  std::atomic<std::int64_t> run_start_ns_{0};
  std::atomic<std::int64_t> run_end_ns_{0};
  std::atomic<std::int64_t> good_run_end_ns_{0};
  std::atomic<bool> running_{false};
  std::atomic<int> outcome_{kNoRunYet};
  mutable Mutex error_mu_;
  std::string last_error_ GUARDED_BY(error_mu_);
};

// One tick of a job: `once` runs unless a run is under way; then the tick is
// counted as skipped and, as the guard paces it, warned with `where` (e.g.
// "设备表=t1"). True when the run read every row.
bool RunTick(RunGuard& guard, JobCounters& counts, const logger::Logger& log, std::string_view where,
             const std::function<bool()>& once);

// Which of a job's columns its results lack: a tag's column, or the table's
// id column. The first run whose result lacks one warns, once per column and
// job, so a misspelt column name is seen at once without a line per tick; each
// run's finding is kept for the dry run, which fails on it.
class ColumnWatch {
 public:
  // One result's finding: the tags whose column `tag_columns` found none,
  // and `id_column` (nullptr: none needed) when `id_found` is false.
  void See(const logger::Logger& log, const std::string& where, const std::vector<models::Tag>& tags,
           const std::vector<std::span<const std::size_t>>& tag_columns, const std::string* id_column,
           bool id_found);
  // Whether the last result had every column.
  bool Complete() const { return complete_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> warned_{false};
  std::atomic<bool> complete_{true};
};

// Where a table's devices sit in its device list, by id, so that a row finds
// its devices without comparing it with each one. The devices with a database
// of their own are listed apart: the row walk meets every one of them.
//
// An open-addressing table of positions, compared through the list's own ids:
// a few bytes per device, no copy of an id. The list must outlive the index.
class DeviceIndex {
 public:
  explicit DeviceIndex(const std::vector<models::Device>& devices);

  // The positions of the devices that the row with id text `id` concerns, in
  // list order: every device with a database of its own, and every other
  // device whose Id equals `id`. `out` is cleared first.
  void Collect(std::string_view id, std::vector<std::size_t>& out) const;

 private:
  static constexpr std::uint32_t kFree = UINT32_MAX;
  std::size_t SlotOf(std::string_view id) const { return std::hash<std::string_view>{}(id) & (slots_.size() - 1); }

  const std::vector<models::Device>& devices_;
  std::vector<std::size_t> own_;
  // Positions of the other devices, or kFree; at most half full. A device
  // sits in the first free slot from its id's, so the devices of one id come
  // in list order along the probe.
  std::vector<std::uint32_t> slots_;
};

// Whether a device is read by a job of its own (and skipped by its table's).
bool HasOwnDatabase(const models::Device& device);

// How far a run got through its result.
enum class Reading {
  kComplete,  // every row was read
  kCutShort,  // a row could not be read (logged); the rest was left unread
};

// The time of the samples of the row just read, in milliseconds since the
// epoch; none takes the clock's time when the sample is made.
using RowTime = std::function<std::optional<std::int64_t>()>;

// Where the table job and the device job differ in reading a result: the
// one row loop (ReadRows) follows it, so a mend of the loop serves both.
struct RowPolicy {
  // How a result whose columns cannot be read, or a value that fails its
  // typing, is met.
  enum class Faults {
    kFailRead,  // the read fails with the error (the rest is left unread); the caller logs it
    kLogEach,   // each is logged on a line of its own; a column fault fails the read, a value
                // that fails its typing is left out of its row
  };
  Faults faults = Faults::kFailRead;
  // The level of the line that says a tag's text mapping was applied.
  logger::RecordLevel mapping_level = logger::RecordLevel::kInfo;
  // Whether a matched row that gives no field is logged (it is never sent).
  bool log_empty_samples = true;
  // Whether a sample that could not be sent is also a driver log (App::LogError).
  bool report_send_failures = false;
  // Whether the statement is logged (information) before each query.
  bool log_statement = true;

  static RowPolicy TableJob() { return {}; }
  static RowPolicy DeviceJob() {
    return {.faults = Faults::kLogEach,
            .mapping_level = logger::RecordLevel::kError,
            .log_empty_samples = false,
            .report_send_failures = true,
            .log_statement = false};
  }
};

// Which of a table's devices a row is a sample of: the devices its id column
// names (the table job), or the one device whose own statement it came from
// (the device job).
struct RowTarget {
  const DeviceIndex* by_id = nullptr;
  const models::Device* device = nullptr;

  static RowTarget ById(const DeviceIndex& index) { return {.by_id = &index, .device = nullptr}; }
  static RowTarget Only(const models::Device& device) { return {.by_id = nullptr, .device = &device}; }
};

// One job's way through a result.
struct RowRead {
  const models::Table& table;
  RowTarget target;
  const RowPolicy& policy;
  // What the run's lines begin with: "设备表=<table>", with ",设备=<device>"
  // for a device job.
  const std::string& where;
  // The table's context: a sample's lines add its device's id to it.
  const Context& log_ctx;
  // What WritePoints is given.
  const Context& send_ctx;
};

// The row loop of every job: types each row, finds its devices and sends one
// sample per device. Fails as `read.policy` says; rows read and samples sent
// are counted in `counts`. `watch`, when given, sees the result's columns;
// `row_time`, when given, says each row's samples' time.
Result<Reading> ReadRows(const RowRead& read, api::App& app, sql::Rows& rows, JobCounters& counts,
                         ColumnWatch* watch = nullptr, const RowTime& row_time = RowTime());

// The table job's matching over one result (ReadRows as a table job reads).
// `index` is the DeviceIndex of table.Devices; `ctx` the table context.
Result<Reading> mapMatchDeviceAndSend(const Context& ctx, api::App& app, sql::Rows& rows,
                                      const models::Table& table, const DeviceIndex& index, JobCounters& counts,
                                      ColumnWatch* watch = nullptr, const RowTime& row_time = RowTime());

// A job that reads its statement's whole result on each tick: the table
// job's or a device job's. Run returns true when the run read every row of
// its statement's result, and false when it was skipped or something failed
// (logged by the run). Sending is not part of it: a sample that could not be
// sent was still read.
class SnapshotJob : public metrics::Collector {
 public:
  bool Run();
  // Whether the last run's result had every tag's column (and, for a table
  // job, the id column).
  bool Complete() const { return columns_.Complete(); }
  void Collect(metrics::Exposition& out) const override;
  void AddStatus(metrics::StatusPage& out) const override;

 protected:
  // `device`: none for the table job, whose rows find their devices by id.
  SnapshotJob(std::shared_ptr<const models::Table> table, const models::Device* device,
              std::shared_ptr<sql::Pool> pool, const Context& ctx, const std::atomic<api::App*>& app);

 private:
  bool RunOnce(api::App& app);

  const std::shared_ptr<const models::Table> table_;
  const models::Device* const device_;  // kept alive by table_
  const std::optional<DeviceIndex> index_;  // the table job's
  const std::shared_ptr<sql::Pool> pool_;
  const RowPolicy policy_;
  const std::string where_;
  const Context table_ctx_;
  const Context send_ctx_;
  const logger::Logger log_;
  const std::atomic<api::App*>& app_;
  RunGuard guard_;
  JobCounters counts_;
  ColumnWatch columns_;
};

class TableJob final : public SnapshotJob {
 public:
  // `ctx`: the start context; the job adds the table's id to it.
  TableJob(std::shared_ptr<const models::Table> table, std::shared_ptr<sql::Pool> pool, const Context& ctx,
           const std::atomic<api::App*>& app);
};

class DeviceJob final : public SnapshotJob {
 public:
  // `ctx`: the start context, also what WritePoints is given. `device` is
  // one of `table`'s devices.
  DeviceJob(std::shared_ptr<const models::Table> table, const models::Device& device,
            std::shared_ptr<sql::Pool> pool, const Context& ctx, const std::atomic<api::App*>& app);
};

}  // namespace rowcast::services
