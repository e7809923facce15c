// services: the database driver. DatabaseDriver is the api::Driver that reads the
// configured databases on intervals and hands each device sample to the
// host's WritePoints.
//
// Life: NewDatabaseDriver makes a DatabaseDriver with its interval scheduler running and no
// configuration. The first successful Start decodes the configuration
// document, resolves it (sources::ResolveConfig), opens one connection pool
// per distinct data source (keyed by back-end name + data-source name),
// schedules one job per table and one per device with a database of its own,
// and launches the preview service hook. Every later Start is a restart
// (Reload): the jobs are removed, the pools closed, and the new document —
// decoded into a fresh configuration record — is set up the same way. Each
// start or restart that sets up ends with one info line "启动汇总: ..."
// counting tables, devices, jobs, pools opened and pool keys that failed to
// open. Stop ends the process two seconds later, whatever the host is doing
// by then.
//
// Starts and restarts run one at a time. Each job run reads the host handle
// once, when it begins, so a run sees one App throughout; a restart that
// replaces the App affects the next runs. At most one run of a job is under
// way at a time: a tick that finds the previous run still going is skipped
// and logged once per stall.
//
// A table whose settings have an `incremental` block gets the job of a
// history table (incremental_job.h) instead; a bad block is logged with the
// table and the member and that table gets no job, the others start.
//
// Every job is registered with the host's metrics registry (App::Metrics)
// while it is scheduled; a restart replaces the registrations with the new
// jobs', so a scrape never sees a job twice.
//
// Passwords never appear in clear in what the DatabaseDriver logs or returns: the
// configuration document, table lists, Settings, data-source names and pool
// keys are shown masked.
//
// Ownership: the DatabaseDriver owns its pools, task pool and scheduler, and shares
// its configuration, read-only, with the jobs scheduled from it; jobs also
// share their pool. The host keeps the DatabaseDriver (as its Driver) until the process exits;
// destroying it stops the scheduler and waits for runs under way.
//
// Thread-safety: every operation may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/api/driver.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/mutex.h"
#include "sdk/base/task_pool.h"
#include "sdk/logger/logger.h"
#include "sdk/metrics/metrics.h"
#include "sqldriver/models/models.h"
#include "sqldriver/services/cursor_store.h"
#include "sqldriver/services/scheduler.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::services {

struct DriverOptions {
  // Settings of the SQL client (the Oracle ODBC driver name, time-outs).
  sql::Options sql;
  // The preview service: runs until the service stops and returns its
  // error. Started by the first successful Start, in a task of its own. The
  // default does nothing and returns at once.
  std::function<Status()> previewServer;
  // Ends the process with the given status, after Stop's delay. The default
  // flushes the standard streams and ends the process at once.
  std::function<void(int)> exit;
  std::chrono::milliseconds stopDelay = std::chrono::seconds(2);
  // Upper bound of the connection test, below the request's own deadline.
  std::chrono::milliseconds debugTimeout = std::chrono::seconds(10);
  // Where the cursors of history tables (an `incremental` block) are kept
  // (setting `state.dir`); a directory store there unless `cursorStore` is set.
  std::filesystem::path stateDir = "state";
  std::shared_ptr<CursorStore> cursorStore;
};

class DatabaseDriver final : public api::Driver {
 public:
  explicit DatabaseDriver(DriverOptions options = {});
  ~DatabaseDriver() override;
  DatabaseDriver(const DatabaseDriver&) = delete;
  DatabaseDriver& operator=(const DatabaseDriver&) = delete;

  // First start or restart with the configuration document `config`.
  Status Start(const Context& ctx, api::App& app, std::string_view config) override;
  // "未实现", as a result.
  Result<std::string> Schema(const Context& ctx, api::App& app) override;
  // Do nothing and succeed: the driver has no commands.
  Result<Value> Run(const Context& ctx, api::App& app, const entity::Command& command) override;
  Result<Value> WriteTag(const Context& ctx, api::App& app, const entity::Command& command) override;
  Result<Value> HttpProxy(const Context& ctx, api::App& app, const std::string& type, const api::Headers& header,
                          std::string_view body) override;
  // Fails with "未实现".
  Result<Value> BatchRun(const Context& ctx, api::App& app, const entity::BatchCommand& command) override;
  // The connection test: `request` is a Settings document. Connects for
  // real, within ctx's deadline and DriverOptions::debugTimeout; the result
  // is "<back end>数据库连接成功", the error "链接数据库<back end> <dsn>失败:<why>"
  // with the password masked.
  Result<Value> Debug(const Context& ctx, api::App& app, std::string_view request) override;
  // Logs, then ends the process after DriverOptions::stopDelay; returns at once.
  Status Stop(const Context& ctx, api::App& app) override;

  // The restart: removes the jobs, closes the pools, sets up `document`.
  Status Reload(const Context& ctx, api::App& app, std::string_view document);

  // The dry run: sets up `config` as a first Start does, runs every job once,
  // one after the other in configuration order, and closes the pools. Fails
  // when the document is bad, a job did not read its rows, a result lacked a
  // tag's column or the id column, or a table got no job (its pool did not
  // open, its statement is empty); an error line names each such table. Schedules
  // nothing and starts no preview service. REQUIRES: the DatabaseDriver was never
  // started.
  Status RunOnce(const Context& ctx, api::App& app, std::string_view config) override;

  // What is wrong with `config` without connecting: a document that does not
  // decode, its unknown keys, and each table that would get no job (empty
  // statement, unknown database kind), one line each.
  std::vector<std::string> Check(std::string_view config) const override;

  // The scheduled jobs, soonest first (for diagnostics and tests).
  std::vector<Entry> Entries() const { return scheduler_.Entries(); }

 private:
  // An open pool and how logs show its key.
  struct OpenedPool {
    std::shared_ptr<sql::Pool> pool;
    std::string maskedKey;
  };

  // A job of the configuration, before it is scheduled or run.
  struct Job {
    std::string table;          // its table's id
    std::int64_t interval = 0;  // seconds
    std::function<bool()> run;  // one run; true when it read every row
    std::function<bool()> complete;  // whether the last run's result had every column
    logger::Logger log;         // for what happens to it
    std::shared_ptr<const metrics::Collector> counts;  // the job's counts, for scrapes
  };
  // Takes a job; true when it was scheduled (or kept to run).
  using JobSink = std::function<bool(const Job&)>;
  enum class PoolOpening { kOpened, kShared, kFailed };

  Status FirstStart(const Context& ctx, api::App& app, std::string_view document) REQUIRES(start_mu_);
  Status ReloadLocked(const Context& ctx, api::App& app, std::string_view document) REQUIRES(start_mu_);
  // Setup with every job scheduled at its interval.
  Status Schedule(const Context& ctx, models::Config config) REQUIRES(start_mu_);
  // Resolves the freshly decoded `config`, then opens pools and hands each
  // job to `place`.
  Status Setup(const Context& ctx, models::Config config, const JobSink& place) REQUIRES(start_mu_);
  // Opens the pools, places the jobs and logs the start summary line
  // (once called read).
  Status OpenPoolsAndPlaceJobs(const Context& ctx, const JobSink& place) REQUIRES(start_mu_);
  // Closes the earlier pools and opens those of the configuration; returns
  // how many pool keys failed to open (once called initDBs).
  std::size_t ReopenPools(const Context& ctx) REQUIRES(start_mu_);
  PoolOpening OpenPool(const Context& ctx, const models::ResolvedSource& source) REQUIRES(start_mu_);
  // Hands `place` the table jobs, then the device jobs, in configuration
  // order; what cannot get a job (no pool, no database settings) is logged
  // and left out. Returns how many `place` took.
  std::size_t PlaceJobs(const Context& ctx, const JobSink& place) REQUIRES(start_mu_);
  std::optional<Job> TableJobOf(const Context& ctx, const std::shared_ptr<const models::Table>& table) REQUIRES(start_mu_);
  std::optional<Job> DeviceJobOf(const Context& ctx, const std::shared_ptr<const models::Table>& table,
                                 const models::Device& device) REQUIRES(start_mu_);
  // The preview service hook; returns when the service stops.
  Status startHttpServer();

  const DriverOptions options_;

  Mutex start_mu_;  // held by Start for its whole run: one start at a time
  std::shared_ptr<const models::Config> config_ GUARDED_BY(start_mu_);
  std::map<std::string, OpenedPool> dbs_ GUARDED_BY(start_mu_);  // the open pools by pool key (Dbs)
  std::vector<metrics::Registry::Registration> job_metrics_ GUARDED_BY(start_mu_);  // of the scheduled jobs
  bool first_start_ GUARDED_BY(start_mu_) = true;
  bool dry_run_ GUARDED_BY(start_mu_) = false;  // RunOnce: history tables store no cursor
  const std::shared_ptr<CursorStore> cursors_;

  // The host handle of the latest start; each run reads it once.
  std::atomic<api::App*> app_{nullptr};

  TaskPool tasks_;        // runs, the preview service, the exit task
  IntervalScheduler scheduler_;  // last: its timer hands runs to tasks_
};

std::shared_ptr<DatabaseDriver> NewDatabaseDriver(DriverOptions options = {});

}  // namespace rowcast::services
