/*
 * Reads a history table in batches, moving forward from a cursor made of the cursor columns of the
 * last row that was published and confirmed. A run first prepares if that has not succeeded yet
 * (column positions, types, starting cursor), then settles a batch still waiting for confirmation,
 * fixes an upper time bound and reads until a batch comes back short. For each batch the order is
 * read, publish, wait, move the cursor, store it, so a run broken off before the cursor moves
 * reads those rows again instead of skipping them. Cursor, shape and pending batch live in the job
 * between runs without a lock here, so runs of one job must not overlap.
 */
#include "sqldriver/services/incremental_job.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "sdk/base/ascii.h"
#include "sqldriver/models/text_form.h"
#include "sqldriver/services/cursor_time.h"

namespace rowcast::services {
namespace {

constexpr metrics::Family kCursorAge{"rowcast_incremental_cursor_age_seconds", metrics::Type::kGauge,
                                     "Now less the time in the first cursor column (time cursors only)."};
constexpr metrics::Family kRowsPublished{"rowcast_incremental_rows_published_total", metrics::Type::kCounter,
                                         "Rows of a history table whose batch the queue took."};
// Counts empty batches and batches with failed samples too; a batch whose reading broke off is not
// counted.
constexpr metrics::Family kBatches{"rowcast_incremental_batches_total", metrics::Type::kCounter,
                                   "Batches read from a history table."};

// The rows of one batch, handed on as they come; keeps the last row, from
// which the cursor moves on.
class BatchRows final : public sql::Rows {
 public:
  explicit BatchRows(std::unique_ptr<sql::Rows> rows) : rows_(std::move(rows)) {}
  const std::vector<sql::Column>& columns() const override { return rows_->columns(); }
  Status ColumnNamesStatus() const override { return rows_->ColumnNamesStatus(); }
  Status ColumnTypesStatus() const override { return rows_->ColumnTypesStatus(); }
  Result<bool> Next() override {
    Result<bool> next = rows_->Next();
    if (next && *next) {
      ++count_;
      // Copied because the reader calls Next once more after the last row. That final call,
      // whether it gives false or an error, leaves count_ and last_ as they were.
      last_ = rows_->values();
    }
    return next;
  }
  const std::vector<Value>& values() const override { return rows_->values(); }

  std::size_t count() const { return count_; }
  const std::vector<Value>& last() const { return last_; }

 private:
  std::unique_ptr<sql::Rows> rows_;
  std::size_t count_ = 0;
  std::vector<Value> last_;
};

// The result column named `name`: an exact match first, else one that
// differs only in letter case.
std::optional<std::size_t> ColumnNamed(const std::vector<sql::Column>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Two passes are needed: with columns "ID", "id" and the name "id", a single pass ignoring
    // case would stop at index 0, while this one gives index 1.
    if (columns[i].name == name) return i;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (ascii::EqualFold(columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// The first value of a one-row, one-column result.
Result<Value> SingleValue(sql::Pool& pool, const std::string& statement) {
  Result<std::unique_ptr<sql::Rows>> rows = pool.Query(Context(), statement);
  if (!rows) return Fail(rows.error());
  Result<bool> next = (*rows)->Next();
  if (!next) return Fail(next.error());
  // An empty result and a row without values both fail here, so indexing [0] below is valid.
  if (!*next || (*rows)->values().empty()) return Fail("no row");
  return (*rows)->values()[0];
}

std::int64_t NowMillis() { return absl::ToUnixMillis(absl::Now()); }

}  // namespace

// Gathers what a job needs from the settings without querying the database: a bad block or a back
// end without a dialect fails here, while wrong column names show up only in Prepare.
Result<IncrementalSetup> IncrementalSetupOf(const models::Table& table, const models::ResolvedSource& source,
                                            const std::string& instance, std::shared_ptr<CursorStore> store) {
  Result<models::IncrementalBlock> block = models::ParseIncremental(table.DeviceConfig.Settings.Incremental.text);
  if (!block) return Fail(block.error());
  std::optional<sql::Dialect> dialect = sql::DialectOf(source.source.backend);
  if (!dialect) return Fail(fmt::format("incremental: the back end \"{}\" has no incremental reads", source.source.backend));
  IncrementalSetup setup;
  // Ties a stored cursor to the statement, the cursor columns and the data source; FindStart drops
  // the cursor when any of these gives another fingerprint. Must come before the block is moved
  // from on the next line.
  setup.fingerprint = CursorFingerprint(table.DeviceConfig.Settings.Sql, block->columns, source.MaskedKey());
  setup.block = std::move(*block);
  setup.dialect = *dialect;
  setup.key = CursorKey{instance, table.Id};
  setup.store = std::move(store);
  return setup;
}

// Builds, but does not run, the statement for the first batch of a fresh start. It follows the
// steps of Prepare, UpperBound and ReadBatch without a job, and does not look at a stored cursor.
Result<std::optional<sql::BoundStatement>> FirstRowsQuery(sql::Pool& pool, const Context& ctx,
                                                          const models::Settings& settings, std::string_view backend,
                                                          std::int64_t limit) {
  Result<models::IncrementalBlock> block = models::ParseIncremental(settings.Incremental.text);
  if (!block) return Fail(block.error());
  std::optional<sql::Dialect> dialect = sql::DialectOf(backend);
  if (!dialect) return Fail(fmt::format("incremental: the back end \"{}\" has no incremental reads", backend));
  // Success with an empty optional: a start at the latest row has no first rows to query.
  if (block->start == models::StartAt::kLatest) return std::optional<sql::BoundStatement>();
  Result<std::unique_ptr<sql::Rows>> shape = pool.Query(ctx, sql::ShapeQuery(*dialect, settings.Sql));
  if (!shape) return Fail(shape.error());
  // Copied, since columns() returns a reference into the result that the next line frees.
  const std::vector<sql::Column> columns = (*shape)->columns();
  shape->reset();
  std::vector<std::string> names, types;
  for (const std::string& name : block->columns) {
    std::optional<std::size_t> at = ColumnNamed(columns, name);
    if (!at) return Fail(fmt::format("incremental.columns: the statement's result has no column \"{}\"", name));
    // The result's own spelling goes into the statement, which may differ in letter case from the
    // one in the block.
    names.push_back(columns[*at].name);
    types.push_back(columns[*at].type);
  }
  std::vector<sql::Param> after;
  // Start values pair with cursor columns by index and take their types. Without start values
  // `after` stays empty and the query has no lower bound.
  for (std::size_t i = 0; i < block->startValues.size() && i < types.size(); ++i)
    after.push_back(sql::Param{block->startValues[i], types[i]});
  std::optional<sql::Param> upto;
  if (block->lag.count() > 0 && IsTimeType(types[0])) {
    absl::TimeZone zone;
    if (!absl::LoadTimeZone(block->timeZone, &zone)) zone = absl::UTCTimeZone();
    Result<Value> now = SingleValue(pool, sql::UtcNowQuery(*dialect));
    if (!now) return Fail(now.error());
    const std::optional<absl::Time> utc = TimeOfValue(*now, absl::UTCTimeZone());
    if (!utc) return Fail(fmt::format("not a time: {}", models::FormatValue(*now)));
    upto = sql::Param{Value(FormatDbTime(*utc - absl::FromChrono(block->lag), types[0], zone)), types[0]};
  }
  return std::optional<sql::BoundStatement>(
      sql::BatchQuery(*dialect, settings.Sql, {.columns = names, .after = after, .upto = upto, .limit = limit}));
}

// Text for logs only: no cursor gives "(start)", two values a and b give "(a, b)".
std::string CursorText(const std::optional<std::vector<sql::Param>>& cursor) {
  if (!cursor) return "(start)";
  std::string out = "(";
  for (std::size_t i = 0; i < cursor->size(); ++i) {
    out += (i ? ", " : "") + models::FormatValue((*cursor)[i].value);
  }
  return out + ")";
}

// The job keeps a reference to `app`, so that atomic must outlive it. index_ is built from the
// member table_, because the parameter has been moved from by then; table_ therefore has to be
// declared before index_, and ctx_ before log_.
IncrementalTableJob::IncrementalTableJob(std::shared_ptr<const models::Table> table, std::shared_ptr<sql::Pool> pool,
                                         const Context& ctx, const std::atomic<api::App*>& app,
                                         IncrementalSetup setup)
    : table_(std::move(table)),
      index_(table_->Devices),
      pool_(std::move(pool)),
      ctx_(logger::NewTableContext(ctx, table_->Id)),
      log_(logger::WithContext(ctx_)),
      app_(app),
      setup_(std::move(setup)) {
  // The zone was checked with the block.
  if (!absl::LoadTimeZone(setup_.block.timeZone, &zone_)) zone_ = absl::UTCTimeZone();
}

bool IncrementalTableJob::Run() {
  // The handle is loaded inside the lambda, so it is read when a run really begins and the run
  // keeps that App to its end.
  return RunTick(guard_, counts_, log_, fmt::format("设备表={}", table_->Id), [this] { return RunOnce(*app_.load()); });
}

void IncrementalTableJob::AddStatus(metrics::StatusPage& out) const { counts_.Status(table_->Id, nullptr, out); }

void IncrementalTableJob::Collect(metrics::Exposition& out) const {
  const metrics::Labels labels{{"table", table_->Id}};
  counts_.Collect(labels, out);
  out.Add(kRowsPublished, labels, rows_published_.value());
  out.Add(kBatches, labels, batches_.value());
  // Loaded once, so the test and the subtraction use the same value. 0 means no cursor time is
  // known and the gauge is left out; a cursor time 4500 ms back gives 4.5.
  if (const std::int64_t at = cursor_time_ms_.load(std::memory_order_relaxed); at != 0)
    out.Add(kCursorAge, labels, static_cast<double>(NowMillis() - at) / 1e3);
}

bool IncrementalTableJob::RunOnce(api::App& app) {
  // shape_ doubles as the mark of a successful Prepare: after a failure it is empty and the next
  // run prepares again.
  if (!shape_) {
    if (Status s = Prepare(); !s) {
      log_.Errorf("设备表={},增量读取准备失败:{}", table_->Id, s.error().text());
      counts_.NoteError(fmt::format("增量读取准备失败:{}", s.error().text()));
      return false;
    }
  }
  // Taken after Prepare, which may set the cursor, and before AwaitPending, which may move it.
  // Used for the dry-run line below.
  const std::optional<std::vector<sql::Param>> before = cursor_;
  // Must be settled before any reading: cursor_ still stands before the pending batch, so
  // ReadBatch would fetch and publish the same rows a second time.
  if (pending_) {
    if (Status taken = AwaitPending(app); !taken) {
      log_.Errorf("设备表={},增量读取失败,游标停在{}:{}", table_->Id, CursorText(cursor_), taken.error().text());
      return false;
    }
  }
  bool read = true;
  // Fixed once per run, so all batches of the run share one bound and rows arriving meanwhile do
  // not stretch it.
  Result<std::optional<sql::Param>> upto = UpperBound();
  if (!upto) {
    log_.Errorf("设备表={},读取数据库当前时间失败:{}", table_->Id, upto.error().text());
    counts_.NoteError(fmt::format("读取数据库当前时间失败:{}", upto.error().text()));
    read = false;
  }
  while (read) {
    Result<std::size_t> n = ReadBatch(app, *upto);
    if (!n) {
      // Batches confirmed earlier in this loop stay done; the next run goes on from cursor_.
      log_.Errorf("设备表={},增量读取失败,游标停在{}:{}", table_->Id, CursorText(cursor_), n.error().text());
      counts_.NoteError(fmt::format("增量读取失败,游标停在{}:{}", CursorText(cursor_), n.error().text()));
      read = false;
      break;
    }
    // A short batch means the end was reached. With a batch size of 500, 1200 rows are read as
    // 500, 500, 200; exactly 1000 rows take a third read that returns 0.
    if (static_cast<std::int64_t>(*n) < setup_.block.batch) break;
  }
  if (setup_.dry_run) {
    std::fprintf(stderr, "table %s: cursor before %s, after %s\n", table_->Id.c_str(), CursorText(before).c_str(),
                 CursorText(cursor_).c_str());
  }
  return read;
}

// Learns the columns from a shape query, then finds the starting cursor. Each failure return
// leaves shape_ empty, which makes RunOnce try again on the next run.
Status IncrementalTableJob::Prepare() {
  const std::string& statement = table_->DeviceConfig.Settings.Sql;
  Result<std::unique_ptr<sql::Rows>> rows = pool_->Query(Context(), sql::ShapeQuery(setup_.dialect, statement));
  if (!rows) return Fail(rows.error());
  const std::vector<sql::Column> columns = (*rows)->columns();
  rows->reset();
  Shape shape;
  // A retry after a failure would otherwise append to the positions of the earlier attempt.
  cursor_at_.clear();
  for (const std::string& name : setup_.block.columns) {
    std::optional<std::size_t> at = ColumnNamed(columns, name);
    if (!at) return Fail(fmt::format("incremental.columns: the statement's result has no column \"{}\"", name));
    cursor_at_.push_back(*at);
    shape.columns.push_back(columns[*at].name);
    shape.types.push_back(columns[*at].type);
  }
  if (!setup_.block.timeColumn.empty()) {
    shape.time_column = ColumnNamed(columns, setup_.block.timeColumn);
    if (!shape.time_column)
      return Fail(fmt::format("incremental.timeColumn: the statement's result has no column \"{}\"",
                              setup_.block.timeColumn));
  }
  // Set before FindStart, which reads the column count and types from it.
  shape_ = std::move(shape);
  Result<Value> nulls = SingleValue(*pool_, sql::NullCountQuery(setup_.dialect, statement, shape_->columns));
  // The count serves only this warning, so a failed query is passed over and does not stop the
  // job.
  if (nulls && !(*nulls == Value(std::int64_t{0}))) {
    log_.Warnf("设备表={},{}行的游标列为NULL,不发布", table_->Id, models::FormatValue(*nulls));
  }
  if (Status s = FindStart(); !s) {
    // Undone so that the next run does not start reading without a proper starting cursor.
    shape_.reset();
    return s;
  }
  return {};
}

// Prefers the stored cursor if it still fits, else applies the block's `start`. A store that
// cannot be read is an error, not a fresh start, which could publish old rows again.
Status IncrementalTableJob::FindStart() {
  Result<std::optional<StoredCursor>> stored = setup_.store->Load(setup_.key);
  if (!stored) return Fail(stored.error());
  // The size check keeps the cursor values in step with the cursor columns they are compared with.
  if (*stored && (*stored)->fingerprint == setup_.fingerprint && (*stored)->values.size() == shape_->columns.size()) {
    cursor_ = (*stored)->values;
    log_.Infof("设备表={},增量读取从保存的游标{}继续", table_->Id, CursorText(cursor_));
    return {};
  }
  if (*stored) log_.Warnf("设备表={},语句、游标列或数据源已改变,保存的游标作废,从start重新开始", table_->Id);
  switch (setup_.block.start) {
    case models::StartAt::kEarliest:
      // No cursor means no lower bound: ReadBatch then passes an empty `after`.
      cursor_.reset();
      break;
    case models::StartAt::kValues: {
      std::vector<sql::Param> values;
      // Needs no more start values than cursor columns, since types are taken by the same index.
      for (std::size_t i = 0; i < setup_.block.startValues.size(); ++i)
        values.push_back(sql::Param{setup_.block.startValues[i], shape_->types[i]});
      cursor_ = std::move(values);
      break;
    }
    case models::StartAt::kLatest: {
      const sql::BoundStatement latest =
          sql::LatestQuery(setup_.dialect, table_->DeviceConfig.Settings.Sql, shape_->columns);
      Result<std::unique_ptr<sql::Rows>> rows = pool_->Query(Context(), latest.text);
      if (!rows) return Fail(rows.error());
      Result<bool> next = (*rows)->Next();
      if (!next) return Fail(next.error());
      // An empty table leaves no cursor, so rows that arrive later are read from the first one on.
      cursor_ = *next ? CursorOfRow((*rows)->values()) : std::nullopt;
      break;
    }
  }
  log_.Infof("设备表={},增量读取从{}开始", table_->Id, CursorText(cursor_));
  // Kept at once: a start from the latest row must not move on by itself after a restart.
  if (cursor_ && setup_.block.start == models::StartAt::kLatest) return StoreCursor();
  return {};
}

// Picks the cursor columns out of a full row, in the block's order and with the types found by
// Prepare. A row too short for one of the positions gives no cursor at all, never a partial one.
std::optional<std::vector<sql::Param>> IncrementalTableJob::CursorOfRow(const std::vector<Value>& row) const {
  std::vector<sql::Param> out;
  for (std::size_t i = 0; i < cursor_at_.size(); ++i) {
    if (cursor_at_[i] >= row.size()) return std::nullopt;
    out.push_back(sql::Param{row[cursor_at_[i]], shape_->types[i]});
  }
  return out;
}

// Holds back rows younger than `lag`, so that rows committed late with a slightly older time are
// not passed over by the cursor. Applies only when the first cursor column is a time; otherwise
// the result is an empty optional, meaning no bound.
Result<std::optional<sql::Param>> IncrementalTableJob::UpperBound() {
  if (setup_.block.lag.count() == 0 || !IsTimeType(shape_->types[0])) return std::optional<sql::Param>();
  // The database's clock is asked, so a host clock that is off does not shift the bound.
  Result<Value> now = SingleValue(*pool_, sql::UtcNowQuery(setup_.dialect));
  if (!now) return Fail(now.error());
  const std::optional<absl::Time> utc = TimeOfValue(*now, absl::UTCTimeZone());
  if (!utc) return Fail(fmt::format("not a time: {}", models::FormatValue(*now)));
  // With 12:00:00 UTC from the database and a lag of 30 s the bound is 11:59:30 UTC, which is then
  // formatted with the block's zone to compare with the column.
  const absl::Time bound = *utc - absl::FromChrono(setup_.block.lag);
  return std::optional<sql::Param>(
      sql::Param{Value(FormatDbTime(bound, shape_->types[0], zone_)), shape_->types[0]});
}

// Reads and publishes one batch after cursor_ and returns its row count once it is confirmed and
// the cursor stored. A failure before the batch becomes pending leaves cursor_ alone, so the next
// run reads the same rows again, including those already sent.
Result<std::size_t> IncrementalTableJob::ReadBatch(api::App& app, const std::optional<sql::Param>& upto) {
  const std::vector<sql::Param> none;
  const sql::BoundStatement batch =
      sql::BatchQuery(setup_.dialect, table_->DeviceConfig.Settings.Sql,
                      {.columns = shape_->columns, .after = cursor_ ? *cursor_ : none, .upto = upto,
                       .limit = setup_.block.batch});
  if (log_.IsLevelEnabled(logger::DebugLevel))
    log_.Debugf("设备表={},执行sql={},游标={}", table_->Id, batch.text, CursorText(cursor_));
  Result<std::unique_ptr<sql::Rows>> result = pool_->QueryParams(Context(), batch.text, batch.params);
  if (!result) return Fail(result.error());
  BatchRows rows(std::move(*result));
  const std::optional<std::size_t> time_column = shape_->time_column;
  // Looks at the row `rows` stands on at the moment of the call, so it is valid only while that
  // row is being handled. A value that is not a time gives no time.
  const RowTime row_time = [&]() -> std::optional<std::int64_t> {
    if (!time_column || *time_column >= rows.values().size()) return std::nullopt;
    const std::optional<absl::Time> t = TimeOfValue(rows.values()[*time_column], zone_);
    if (!t) return std::nullopt;
    return absl::ToUnixMillis(*t);
  };
  // The counter runs over the job's whole life, so only a change matters: 7 before and 7 after is
  // fine, 7 and 9 fails the batch.
  const std::uint64_t failed_before = counts_.samples_failed();
  Result<Reading> matched = mapMatchDeviceAndSend(ctx_, app, rows, *table_, index_, counts_, nullptr,
                                                  time_column ? row_time : RowTime());
  if (!matched) return Fail(matched.error());
  if (*matched != Reading::kComplete) return Fail("a row could not be read");
  batches_.Add();
  // Must return before the cursor is taken: last() is empty here, CursorOfRow would give no
  // cursor, and the job would start over from the beginning.
  if (rows.count() == 0) return std::size_t{0};
  if (counts_.samples_failed() != failed_before) return Fail("samples of the batch were not published");
  // Kept in the job, not in a local, so that it survives a wait that times out and the next run
  // can take it up.
  pending_ = PendingBatch{CursorOfRow(rows.last()), rows.count()};
  if (Status taken = AwaitPending(app); !taken) return Fail(taken.error());
  return rows.count();
}

// Waits for the published messages and only then moves the cursor. REQUIRES: pending_ is set.
Status IncrementalTableJob::AwaitPending(api::App& app) {
  // A tick's time at most, so that the job never blocks past its next tick
  // for long; a batch the broker has not taken yet is waited for again on
  // the next run instead of being read and published a second time.
  const std::chrono::seconds wait(std::max<std::int64_t>(table_->DeviceConfig.Settings.Interval, 1));
  auto [deadline, cancel] = Context().WithTimeout(wait);
  if (Status taken = app.WaitPublished(deadline); !taken) {
    // Before the deadline: messages were lost, so the batch is read again.
    if (!deadline.Done()) pending_.reset();
    return Fail(taken.error());
  }
  // Cleared before the cursor is stored: if storing fails, the rows count as published and are not
  // sent again by this job, which goes on from the moved cursor and stores a later one with the
  // next batch.
  PendingBatch batch = std::move(*pending_);
  pending_.reset();
  cursor_ = std::move(batch.cursor);
  rows_published_.Add(batch.rows);
  // Feeds the age gauge. Other column types, and values that do not parse as a time, leave the
  // last known time in place.
  if (cursor_ && IsTimeType(shape_->types[0])) {
    if (std::optional<absl::Time> t = TimeOfValue((*cursor_)[0].value, zone_))
      cursor_time_ms_.store(absl::ToUnixMillis(*t), std::memory_order_relaxed);
  }
  return StoreCursor();
}

Status IncrementalTableJob::StoreCursor() {
  // A dry run moves the cursor in memory only, so the real job later starts from the same place.
  // Having no cursor is a success with nothing to write.
  if (setup_.dry_run || !cursor_) return {};
  return setup_.store->Store(setup_.key, StoredCursor{setup_.fingerprint, *cursor_});
}

}  // namespace rowcast::services
