// The table job of a history table (a table whose settings have an
// `incremental` block, models/incremental.h): each tick reads the rows after
// the table's cursor, batch after batch in cursor order until a batch comes
// back short, and hands every row to the same matching, conversion and
// publishing as a snapshot tick (mapMatchDeviceAndSend), so messages are
// byte for byte those of a normal tick.
//
// The cursor moves past a batch only once the queue has taken every message
// of it (App::WaitPublished) and no sample of it failed; it is then stored
// (CursorStore). The wait lasts a tick's interval at most; a batch still
// not taken then is waited for again at the next run, not read again, so a
// broker outage does not publish it twice; a batch some of whose messages
// were dropped is read again. A crash re-publishes at most the batch in flight and skips
// nothing. A run that fails leaves the cursor where the last whole batch put
// it; the next tick reads on from there.
//
// The first run learns the statement's columns (a query without rows),
// checks that the configured columns are there, counts the rows with NULL in
// a cursor column (logged once, never published: they cannot be ordered) and
// finds where to begin: the stored cursor when its fingerprint (statement,
// columns, data source) is this table's, else `start` — and says so when a
// stored cursor no longer fits.
//
// With `lag` and a first cursor column that is a time, a tick reads only rows
// up to the database's own current time less `lag`. With `timeColumn`, each
// sample's time is that column's (read in `timeZone` when it has no zone).
//
// The dry run (`dry_run`) reads as a tick does, stores nothing and writes the
// cursor before and after on standard error.
//
// Thread-safety: as TableJob; the cursor is the one run's own.
#pragma once

#include <absl/time/time.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api/driver.h"
#include "sdk/base/context.h"
#include "sdk/logger/logger.h"
#include "sdk/metrics/metrics.h"
#include "sqldriver/models/incremental.h"
#include "sqldriver/models/models.h"
#include "sqldriver/services/cursor_store.h"
#include "sqldriver/services/jobs.h"
#include "sqldriver/sql/cursor_query.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::services {

struct IncrementalSetup {
  models::IncrementalBlock block;
  sql::Dialect dialect = sql::Dialect::kPostgres;
  CursorKey key;
  std::string fingerprint;
  std::shared_ptr<CursorStore> store;
  bool dry_run = false;
};

// The checked setup of `table`'s block, or the error naming the member (or
// the back end without incremental reads).
Result<IncrementalSetup> IncrementalSetupOf(const models::Table& table, const models::ResolvedSource& source,
                                            const std::string& instance, std::shared_ptr<CursorStore> store);

// The wrapped statement that reads the first `limit` rows of `settings`'
// block from its `start` (and, with `lag`, up to the database's now less
// lag), as a table's first batch would, for the preview to show. Runs the
// statement's shape (and the current time) on `pool` to learn the columns'
// types; none with `start` "latest", after which no row has come yet. An
// error names the member of the block that is wrong.
Result<std::optional<sql::BoundStatement>> FirstRowsQuery(sql::Pool& pool, const Context& ctx,
                                                          const models::Settings& settings, std::string_view backend,
                                                          std::int64_t limit);

// The cursor values as logs and the offline command show them: (v1, v2).
std::string CursorText(const std::optional<std::vector<sql::Param>>& cursor);

class IncrementalTableJob final : public metrics::Collector {
 public:
  IncrementalTableJob(std::shared_ptr<const models::Table> table, std::shared_ptr<sql::Pool> pool, const Context& ctx,
                      const std::atomic<api::App*>& app, IncrementalSetup setup);
  bool Run();
  void Collect(metrics::Exposition& out) const override;
  void AddStatus(metrics::StatusPage& out) const override;

 private:
  // What the first run learns of the statement's result.
  struct Shape {
    std::vector<std::string> columns;  // the cursor columns as the result names them
    std::vector<std::string> types;    // and their types
    std::optional<std::size_t> time_column;  // in the result
  };

  bool RunOnce(api::App& app);
  Status Prepare();
  Status FindStart();
  Result<std::optional<sql::Param>> UpperBound();
  // One batch; how many rows it read, or an error (logged by the caller).
  Result<std::size_t> ReadBatch(api::App& app, const std::optional<sql::Param>& upto);
  // Waits until the queue took the pending batch's messages, then moves the
  // cursor past it and stores it.
  Status AwaitPending(api::App& app);
  Status StoreCursor();
  std::optional<std::vector<sql::Param>> CursorOfRow(const std::vector<Value>& row) const;

  const std::shared_ptr<const models::Table> table_;
  const DeviceIndex index_;
  const std::shared_ptr<sql::Pool> pool_;
  const Context ctx_;
  const logger::Logger log_;
  const std::atomic<api::App*>& app_;
  const IncrementalSetup setup_;
  absl::TimeZone zone_;
  RunGuard guard_;
  JobCounters counts_;

  // The runs' own (one at a time, RunGuard).
  std::optional<Shape> shape_;
  std::vector<std::size_t> cursor_at_;  // result positions of the cursor columns
  std::optional<std::vector<sql::Param>> cursor_;  // none: from the first row
  // A batch handed to the queue whose messages the broker has not all taken yet.
  struct PendingBatch {
    std::optional<std::vector<sql::Param>> cursor;  // after it
    std::size_t rows = 0;
  };
  std::optional<PendingBatch> pending_;

  metrics::Counter batches_;
  metrics::Counter rows_published_;
  std::atomic<std::int64_t> cursor_time_ms_{0};  // 0: no time cursor yet
};

}  // namespace rowcast::services
