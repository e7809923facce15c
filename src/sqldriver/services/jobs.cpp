/*
 * Turns one tick of a job into a query, a walk through its result and one WritePoints call per
 * matched device with values. RunTick asks RunGuard for leave and brackets the run with RunStarted
 * and RunEnded; SnapshotJob::RunOnce then queries the pool and hands the rows to ReadRows, which
 * types a row, finds its devices and sends their samples. Table and device jobs share that loop
 * and differ by RowPolicy, RowTarget and the contexts they pass. The row, the sample draft and the
 * run's logger live for one ReadRows call, while JobCounters outlives the runs and is read by
 * scrapes and the status page during them. Leave from the guard must be followed by Finish, or
 * later ticks are skipped.
 */
#include "sqldriver/services/jobs.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "sdk/base/duration.h"
#include "sdk/base/time_format.h"
#include "sqldriver/models/text_form.h"
#include "sqldriver/sources/resolve.h"
#include "sqldriver/utils/typing.h"

namespace rowcast::services {
namespace {

// Wall clock, since a sample's time counts from the epoch; it can step back when the system clock
// is set.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text a row's id entry is compared by: its default text form without
// blanks at either end; "<nil>" when the row has no entry. A text entry is
// its own text form and is looked at in place; any other is formatted into
// `scratch`, which the result may point into.
std::string_view IdText(const Value* entry, std::string& scratch) {
  std::string_view text = "<nil>";
  if (const std::string* own = entry ? entry->get_if<std::string>() : nullptr) {
    text = *own;
  } else if (entry != nullptr) {
    scratch = models::FormatValue(*entry);
    text = scratch;
  }
  // Only the space character is trimmed; tabs and line breaks stay part of the id. With "  p 7 ",
  // first is 2 and last is 4, so the three characters "p 7" are compared.
  const std::size_t first = text.find_first_not_of(' ');
  // Empty or all-blank text ends here as an empty id; substr would throw if it were given npos as
  // its start.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The columns of each tag of `tags` in one result.
std::vector<std::span<const std::size_t>> TagColumns(const std::vector<models::Tag>& tags,
                                                     const utils::RowLayout& layout) {
  // Entry t belongs to tags[t]; BuildFields and ColumnWatch::See index both lists with the same
  // number, so a tag without a column keeps its place with an empty span.
  std::vector<std::span<const std::size_t>> out;
  out.reserve(tags.size());
  for (const models::Tag& tag : tags) out.push_back(layout.ColumnsNamed(tag.ColumnName));
  return out;
}

// The sample a run's row loop hands WritePoints, kept from one sample to the
// next: a field keeps its copy of its tag while the same tag comes at its
// place, and the strings and the list keep their storage, so that a sample
// of a complete row copies its values and nothing else.
class SampleDraft {
 public:
  // The field list is created once here, so Add and Sample can dereference it without a check.
  SampleDraft() { point_.Fields.emplace(); }

  // Starts the next sample's fields.
  void Clear() { size_ = 0; }
  // Adds the value of tag number `t` of the table's tags.
  void Add(std::size_t t, const models::Tag& tag, const Value& value) {
    // Entries from size_ on are left over from the previous sample. Say a complete row gave tags
    // 0, 1, 2 and the next lacks tag 1: place 0 changes its value only, place 1 held tag 1 and now
    // takes the copy of tag 2, and Sample cuts the list to two. The next complete row restores tag
    // 1 at place 1 and appends tag 2.
    std::vector<entity::Field>& fields = *point_.Fields;
    if (size_ == fields.size()) {
      // Only the entity::Tag part of the tag is copied. Both lists grow together, since
      // tag_of_field_ is read at each place that fields already has.
      fields.push_back(entity::Field{static_cast<const entity::Tag&>(tag), value});
      tag_of_field_.push_back(t);
    } else {
      if (tag_of_field_[size_] != t) {
        fields[size_].Tag = static_cast<const entity::Tag&>(tag);
        tag_of_field_[size_] = t;
      }
      fields[size_].Value = value;
    }
    ++size_;
  }
  bool empty() const { return size_ == 0; }

  // The sample of `device` with the fields added since Clear.
  const entity::Point& Sample(const models::Device& device, std::optional<std::int64_t> time) {
    // size_ is never above the list's length, so this only drops what a longer previous sample
    // left. Without it a row with fewer values would be sent with fields of an earlier row.
    // tag_of_field_ is cut alike to stay in step.
    point_.Fields->resize(size_);
    tag_of_field_.resize(size_);
    point_.Table = device.Table;
    point_.ID = device.Id;
    // Presence decides, not the value: a given time of 0 is kept as the epoch. The returned
    // reference is to the draft's own point, which the next sample overwrites.
    point_.UnixTime = time ? *time : NowMillis();
    return point_;
  }

 private:
  entity::Point point_;
  std::size_t size_ = 0;                   // fields of the sample under way
  std::vector<std::size_t> tag_of_field_;  // which tag each field of point_ holds a copy of
};

// One sample's fields: one per tag whose column has a value in the row, with
// the tag's text mapping applied.
template <class Log>
void BuildFields(const std::vector<models::Tag>& tags, const std::vector<std::span<const std::size_t>>& tag_columns,
                 const std::vector<Value>& row, Log&& log, logger::RecordLevel mapping_level,
                 const std::string& table_id, const std::string& device_id, SampleDraft& draft) {
  // Fields follow the order of the tag list. A tag without a value is left out of the sample
  // instead of being sent as null, which is why the field count can change from row to row.
  draft.Clear();
  for (std::size_t t = 0; t < tags.size(); ++t) {
    const Value* value = utils::RowLayout::Find(row, tag_columns[t]);
    if (value == nullptr) continue;
    const models::Tag& tag = tags[t];
    const std::string* text = value->get_if<std::string>();
    // A mapping needs both texts to be set and the value to be text equal to SourceValue, with no
    // trimming or case folding. With SourceValue "1", the text "1" is replaced while the number 1
    // goes through unchanged.
    if (!tag.SourceValue.empty() && !tag.TargetValue.empty() && text != nullptr && *text == tag.SourceValue) {
      // Both branches write the same success line; the policy alone picks the level, so a device
      // job writes it at error level.
      if (mapping_level == logger::RecordLevel::kInfo) {
        log().Infof("设备表={},设备={},tag={},映射值转换成功:{}->{}", table_id, device_id, tag.ID, tag.SourceValue,
                  tag.TargetValue);
      } else {
        log().Errorf("设备表={},设备={},tag={},映射值转换成功:{}->{}", table_id, device_id, tag.ID, tag.SourceValue,
                   tag.TargetValue);
      }
      draft.Add(t, tag, Value(tag.TargetValue));
      continue;
    }
    draft.Add(t, tag, *value);
  }
}

// The logger of a run's row loop. Once a device has matched, the run's
// lines carry that device's id; the logger for it is made only when a line
// is written, since most runs write none per sample below information level.
class RunLogger {
 public:
  explicit RunLogger(const Context& ctx) : ctx_(ctx) {}

  // Keeps a pointer to the id, not a copy, so the string must outlive the logger; ReadRows passes
  // ids held in the table's device list. Consecutive samples of the same id keep the logger
  // already made.
  void SwitchTo(const std::string& device) {
    if (device_ != nullptr && *device_ == device) return;
    device_ = &device;
    logger_.reset();
  }
  const logger::Logger& get() {
    // Made at the first line after a switch and kept until the next one. Lines written before a
    // device is known carry the context's own fields only.
    if (!logger_) {
      if (device_ == nullptr) {
        logger_ = logger::WithContext(ctx_);
      } else {
        // The context's fields are rendered once a run, not once a sample.
        if (!devices_) devices_.emplace(ctx_);
        logger_ = devices_->For(*device_);
      }
    }
    return *logger_;
  }

 private:
  const Context& ctx_;
  const std::string* device_ = nullptr;
  std::optional<logger::TableDataLoggers> devices_;  // made with the first device's record
  std::optional<logger::Logger> logger_;
};

// A column value typed for its column, as `policy` meets a value that fails:
// the error, or (logged) a null value that leaves the column out of the row.
Result<Value> TypedEntry(const Value& raw, std::size_t column, const utils::RowLayout& layout,
                         const std::vector<sql::Column>& columns, const RowRead& read, RunLogger& log) {
  // A null is no typing failure: it passes as a null value under either policy and writes no log
  // line.
  if (raw.is_null()) return Value();
  const Value normalised = utils::NormalisedValue(raw);
  const utils::ColumnTyping typing = layout.typing(column);
  Result<Value> typed = utils::TypeValue(normalised, typing);
  // Under kFailRead the error goes up unlogged, as the caller logs it once for the whole read.
  // Past this line the policy is kLogEach, and the fault costs the row this one column.
  if (typed || read.policy.faults == RowPolicy::Faults::kFailRead) return typed;
  // Relies on a value that fails its typing being text after NormalisedValue, since the pointer is
  // not checked.
  const std::string& text = *normalised.get_if<std::string>();
  if (typing == utils::ColumnTyping::kFloat) {
    log.get().Errorf("{},列名:{},字符串:{}转化float失败:{}", read.where, columns[column].name, text,
                     typed.error().Detailed());
  } else {
    log.get().Errorf("{},列名:{},字符串:{}转化int失败:{}", read.where, columns[column].name, text,
                     typed.error().Detailed());
  }
  return Value();
}

// The positions in table.Devices of the devices the row is a sample of.
// `scratch` holds the id's text when it is not a text entry.
void DevicesOfRow(const RowRead& read, const std::vector<Value>& row, std::span<const std::size_t> id_columns,
                  std::vector<std::size_t>& out, std::string& scratch) {
  // Without an index the target is one device, and its place is its distance from the start of the
  // list: the third device gives 2. The device must therefore be an element of this very
  // table.Devices, never a copy.
  if (read.target.by_id == nullptr) {
    out.assign(1, static_cast<std::size_t>(read.target.device - read.table.Devices.data()));
    return;
  }
  read.target.by_id->Collect(IdText(utils::RowLayout::Find(row, id_columns), scratch), out);
}

// Sends one device's sample of a row, and logs how it went.
void SendSample(const RowRead& read, api::App& app, const models::Device& device,
                const std::vector<std::span<const std::size_t>>& tag_columns, const std::vector<Value>& row,
                const RowTime& row_time, JobCounters& counts, RunLogger& log, SampleDraft& draft) {
  const models::Table& table = read.table;
  BuildFields(table.DeviceConfig.Tags, tag_columns, row, [&]() -> const logger::Logger& { return log.get(); },
              read.policy.mapping_level, table.Id, device.Id, draft);
  // A sample without fields is neither sent nor counted, so it shows up in neither the published
  // nor the failed count.
  if (draft.empty()) {
    if (read.policy.log_empty_samples)
      log.get().Errorf("设备表={},设备={},数据点处理后为空，跳过后续处理！", table.Id, device.Id);
    return;
  }
  // The time is asked for once per sample, so a row matching two devices calls row_time twice.
  // Without row_time, or when it gives none, the draft takes the clock.
  const entity::Point& point = draft.Sample(device, row_time ? row_time() : std::nullopt);
  Status sent = app.WritePoints(read.send_ctx, point);
  // A refused sample is counted and logged but does not stop the row loop or fail the run; the
  // remaining devices and rows are still handled.
  counts.SampleSent(sent.has_value());
  if (!sent) {
    log.get().Errorf("设备表={},设备={},发送数据:{},失败:{}", table.Id, device.Id, models::PointText{point},
                     sent.error().Detailed());
    if (read.policy.report_send_failures) {
      app.LogError(device.Table, device.Id,
                   Value(fmt::format("设备表={} 设备={},发送数据失败:{}", table.Id, device.Id, sent.error().text())));
    }
  } else if (logger::IsLevelEnabled(logger::InfoLevel)) {
    // The level is tested before get(), so that at quieter levels neither a device's logger is
    // made nor the point's text formatted.
    log.get().Infof("设备表={},设备={},发送数据:{},成功", table.Id, device.Id, models::PointText{point});
  }
}

// Whether the result's column names and types can be read, as `policy`
// meets a fault: the error, or (logged) a failed read.
Result<bool> ColumnsReadable(const RowRead& read, sql::Rows& rows, RunLogger& log, JobCounters& counts) {
  // The two ways of failing tell the caller who reports. An error has not been logged yet and is
  // left to the caller to log and note; false means both were done here, and ReadRows turns it
  // into kCutShort.
  const bool log_each = read.policy.faults == RowPolicy::Faults::kLogEach;
  if (Status names = rows.ColumnNamesStatus(); !names) {
    if (!log_each) return Fail(names.error());
    log.get().Errorf("{},获取列名失败:{}", read.where, names.error().text());
    counts.NoteError(fmt::format("获取列名失败:{}", names.error().text()));
    return false;
  }
  if (Status types = rows.ColumnTypesStatus(); !types) {
    if (!log_each) return Fail(types.error());
    log.get().Errorf("{},获取列名类型失败:{}", read.where, types.error().text());
    counts.NoteError(fmt::format("获取列名类型失败:{}", types.error().text()));
    return false;
  }
  return true;
}

// The stall warning of a skipped tick; the repeats add how long the run has
// been under way, in whole seconds.
std::string StillRunning(const RunGuard::Tick& tick) {
  // The cast to seconds truncates: a run under way for 125.7 s is reported as 125 s.
  constexpr std::string_view kStillRunning = "上一次采集尚未结束,跳过本次采集";
  if (!tick.under_way) return std::string(kStillRunning);
  return fmt::format("{},已运行={}", kStillRunning,
                     FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(*tick.under_way)));
}

// The metric families shared by the jobs; series of different jobs are told apart by the labels
// given to JobCounters::Collect. Scrapers find the series by these names, so renaming one starts a
// new series.
constexpr metrics::Family kRuns{"rowcast_table_runs_total", metrics::Type::kCounter, "Runs of the job."};
constexpr metrics::Family kFailedRuns{"rowcast_table_failed_runs_total", metrics::Type::kCounter,
                                      "Runs whose query, columns or rows could not be read."};
constexpr metrics::Family kSkippedTicks{"rowcast_table_skipped_ticks_total", metrics::Type::kCounter,
                                        "Ticks skipped because the previous run was still under way."};
constexpr metrics::Family kRowsRead{"rowcast_table_rows_read_total", metrics::Type::kCounter,
                                    "Result rows read by the job's runs."};
constexpr metrics::Family kPublished{"rowcast_samples_published_total", metrics::Type::kCounter,
                                     "Device samples the host took for publishing."};
constexpr metrics::Family kFailed{"rowcast_samples_failed_total", metrics::Type::kCounter,
                                  "Device samples whose conversion or publishing failed."};
constexpr metrics::Family kRunSeconds{"rowcast_table_run_duration_seconds", metrics::Type::kHistogram,
                                      "How long the job's runs took."};
constexpr metrics::Family kSinceGood{"rowcast_table_since_last_good_run_seconds", metrics::Type::kGauge,
                                     "Seconds since the last run that did not fail ended (or the job was scheduled)."};

// Used for points in time that are shown or compared between runs; the length of a run is measured
// with the steady Clock instead, which setting the system time does not disturb.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Starting from now lets the gauge of seconds since the last good run grow from scheduling even if
// no run ever succeeds. good_run_end_ns_ stays 0 meanwhile, so the status page still shows null.
JobCounters::JobCounters() : last_good_ns_(NowNanos()) {}

void JobCounters::RunStarted() {
  // started_ is a plain member, touched by the run alone. The guard's mutex, taken in TryBegin and
  // Finish, orders one run's use of it before the next run's, even on another thread.
  started_ = Clock::now();
  run_start_ns_.store(NowNanos(), std::memory_order_relaxed);
  running_.store(true, std::memory_order_relaxed);
}

void JobCounters::RunEnded(bool read) {
  runs_.Add();
  const std::int64_t now = NowNanos();
  // A failed run leaves both good-run stamps as they were, so the gauge keeps growing until a run
  // reads its whole result.
  if (!read) {
    failed_runs_.Add();
  } else {
    last_good_ns_.store(now, std::memory_order_relaxed);
    good_run_end_ns_.store(now, std::memory_order_relaxed);
  }
  run_seconds_.Observe(std::chrono::duration<double>(Clock::now() - started_).count());
  // These stores are relaxed and independent of each other, so a status page made at this moment
  // can show some of the new values beside older ones.
  run_end_ns_.store(now, std::memory_order_relaxed);
  outcome_.store(read ? kRunRead : kRunFailed, std::memory_order_relaxed);
  running_.store(false, std::memory_order_relaxed);
}

void JobCounters::NoteError(std::string text) {
  MutexLock lock(error_mu_);
  // The text stays until another error replaces it. A good run does not clear it, so the page can
  // show state "ok" together with the last error.
  last_error_ = std::move(text);
}

void JobCounters::Status(std::string_view table, const std::string* device, metrics::StatusPage& out) const {
  const auto stamp = [](const std::atomic<std::int64_t>& ns) -> nlohmann::ordered_json {
    const std::int64_t at = ns.load(std::memory_order_relaxed);
    // Zero marks a moment that has not come yet and becomes null, not a date in 1970.
    if (at == 0) return nullptr;
    return FormatRFC3339(Time(std::chrono::nanoseconds(at)), TimeFraction::kMillis);
  };
  const char* state = running_.load(std::memory_order_relaxed) ? "running" : "waiting";
  // While a run is under way the state is "running" whatever the last outcome was; with no
  // finished run yet, neither test below holds and "waiting" stands.
  if (!running_.load(std::memory_order_relaxed)) {
    const int outcome = outcome_.load(std::memory_order_relaxed);
    if (outcome == kRunRead) state = "ok";
    if (outcome == kRunFailed) state = "failing";
  }
  nlohmann::ordered_json job;
  job["table"] = table;
  job["device"] = device != nullptr ? nlohmann::ordered_json(*device) : nlohmann::ordered_json(nullptr);
  job["state"] = state;
  job["lastRunStart"] = stamp(run_start_ns_);
  job["lastRunEnd"] = stamp(run_end_ns_);
  job["lastGoodRun"] = stamp(good_run_end_ns_);
  {
    MutexLock lock(error_mu_);
    job["lastError"] = last_error_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(last_error_);
  }
  job["rowsRead"] = rows_read_.value();
  job["samplesPublished"] = samples_published_.value();
  job["samplesFailed"] = samples_failed_.value();
  // Error texts come from outside and may hold invalid UTF-8. By default dump would throw on it;
  // replace puts in the replacement character, so one bad message cannot cost the job its status
  // entry.
  out.AddJob(job.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JobCounters::Collect(metrics::Labels labels, metrics::Exposition& out) const {
  out.Add(kRuns, labels, runs_.value());
  out.Add(kFailedRuns, labels, failed_runs_.value());
  out.Add(kSkippedTicks, labels, skipped_ticks_.value());
  out.Add(kRowsRead, labels, rows_read_.value());
  out.Add(kPublished, labels, samples_published_.value());
  out.Add(kFailed, labels, samples_failed_.value());
  out.Add(kRunSeconds, labels, run_seconds_);
  // Worked out at each scrape, so the gauge also rises while no run ends. 2,500,000,000 ns is
  // reported as 2.5.
  const std::int64_t since = NowNanos() - last_good_ns_.load(std::memory_order_relaxed);
  out.Add(kSinceGood, labels, static_cast<double>(since) / 1e9);
}

void ColumnWatch::See(const logger::Logger& log, const std::string& where, const std::vector<models::Tag>& tags,
                      const std::vector<std::span<const std::size_t>>& tag_columns, const std::string* id_column,
                      bool id_found) {
  // A missing id column counts only when the caller passes its name; a null id_column means no
  // device is matched by it.
  bool complete = id_column == nullptr || id_found;
  for (const auto& columns : tag_columns) complete = complete && !columns.empty();
  complete_.store(complete, std::memory_order_relaxed);
  // The order of the test matters: a complete result does not reach the exchange and so does not
  // use up the job's one warning. The first incomplete result takes it and lists what it lacks; a
  // later result lacking other columns only updates complete_.
  if (complete || warned_.exchange(true)) return;
  if (id_column != nullptr && !id_found) log.Warnf("{},结果中没有设备id列(logicalUid):{}", where, *id_column);
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (tag_columns[t].empty())
      log.Warnf("{},数据点={},结果中没有列(columnName):{}", where, tags[t].ID, tags[t].ColumnName);
  }
}

RunGuard::Tick RunGuard::TryBegin(Clock::time_point now) {
  MutexLock lock(mu_);
  if (!running_) {
    running_ = true;
    started_ = now;
    // Cleared for each run, so that a new stall warns on its first skipped tick, however recently
    // the previous run warned.
    last_warning_.reset();
    return {.run = true, .warn = false, .under_way = std::nullopt};
  }
  if (!last_warning_) {
    last_warning_ = now;
    return {.run = false, .warn = true, .under_way = std::nullopt};
  }
  // Neither run nor warn. For a run begun at 0 s with a tick every 20 s, the tick at 20 s warns
  // without a length, those at 40 and 60 s end here, and the one at 80 s, a full minute after the
  // first warning, warns with 80 s under way.
  if (now - *last_warning_ < kWarnEvery) return {};
  last_warning_ = now;
  return {.run = false, .warn = true, .under_way = now - started_};
}

// Belongs only to a caller whose TryBegin returned run; called by a skipped tick it would let a
// second run in beside the first.
void RunGuard::Finish() {
  MutexLock lock(mu_);
  running_ = false;
}

// Dereferences the device's DeviceConfig, so that must be set for each device of the list.
bool HasOwnDatabase(const models::Device& d) { return sources::NamesSource(*d.DeviceConfig); }

// The slot count is a power of two, which SlotOf needs for its mask, and above twice the number of
// devices, so a free slot remains and every probe ends. Three devices give bit_ceil(7) = 8 slots;
// an empty list gives one free slot.
DeviceIndex::DeviceIndex(const std::vector<models::Device>& devices)
    : devices_(devices), slots_(std::bit_ceil(2 * devices.size() + 1), kFree) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (HasOwnDatabase(devices[i])) {
      // Kept out of the slots because these devices concern every row whatever its id. Their
      // positions are added in ascending order, which the merge in Collect needs.
      own_.push_back(i);
      continue;
    }
    std::size_t slot = SlotOf(devices[i].Id);
    while (slots_[slot] != kFree) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = static_cast<std::uint32_t>(i);
  }
}

void DeviceIndex::Collect(std::string_view id, std::vector<std::size_t>& out) const {
  out.clear();
  // The probe ends at the first free slot. That is sound because devices are never removed after
  // construction, so no gap can open in the middle of a chain. Other ids met on the way are there
  // by collision and are passed over by the comparison.
  for (std::size_t slot = SlotOf(id); slots_[slot] != kFree; slot = (slot + 1) & (slots_.size() - 1)) {
    if (devices_[slots_[slot]].Id == id) out.push_back(slots_[slot]);
  }
  if (own_.empty()) return;
  const std::size_t matched = out.size();
  out.insert(out.end(), own_.begin(), own_.end());
  // Both parts are ascending and share no position. Matches {1, 4} and own devices {0, 3} stand as
  // 1, 4, 0, 3 and merge to 0, 1, 3, 4, the order of the list.
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(matched), out.end());
}

Result<Reading> ReadRows(const RowRead& read, api::App& app, sql::Rows& rows, JobCounters& counts,
                         ColumnWatch* watch, const RowTime& row_time) {
  const models::Table& table = read.table;
  RunLogger log(read.log_ctx);
  // A device job knows its device from the start, so even the lines about columns carry its id; a
  // table job's do so only after the first match.
  if (read.target.device != nullptr) log.SwitchTo(read.target.device->Id);
  Result<bool> readable = ColumnsReadable(read, rows, log, counts);
  if (!readable) return Fail(readable.error());
  if (!*readable) return Reading::kCutShort;
  const std::vector<sql::Column>& columns = rows.columns();
  const utils::RowLayout layout(columns);
  const auto tag_columns = TagColumns(table.DeviceConfig.Tags, layout);
  const auto id_columns = layout.ColumnsNamed(table.DeviceConfig.Settings.LogicalUid);
  if (watch != nullptr) {
    // The id column matters only when some device is matched by it.
    const bool matches = read.target.by_id != nullptr &&
                         std::any_of(table.Devices.begin(), table.Devices.end(),
                                     [](const models::Device& d) { return !HasOwnDatabase(d); });
    // When every device has a database of its own, or the target is one device, the id column's
    // name is withheld, so its absence neither warns nor makes the result incomplete.
    watch->See(log.get(), read.where, table.DeviceConfig.Tags, tag_columns,
               matches ? &table.DeviceConfig.Settings.LogicalUid : nullptr, !id_columns.empty());
  }
  // Kept across rows for its storage. The loop writes each column anew, with a null where typing
  // failed, so no value of the previous row can leak into the next sample.
  std::vector<Value> row(columns.size());
  std::vector<std::size_t> devices;
  std::string id_scratch;
  SampleDraft draft;
  while (true) {
    Result<bool> next = rows.Next();
    if (!next) {
      // A failed read leaves the result unreadable: nothing more can come.
      log.get().Errorf("{},值扫描失败:{}", read.where, next.error().Detailed());
      // The fault is logged and noted here under either policy, which is why the result is
      // kCutShort and not an error: the caller would report an error a second time.
      counts.NoteError(fmt::format("值扫描失败:{}", next.error().text()));
      return Reading::kCutShort;
    }
    if (!*next) return Reading::kComplete;
    // Counted before typing and matching, so a row that then fails its typing, or matches no
    // device, is still in the rows read.
    counts.RowRead();
    const std::vector<Value>& values = rows.values();
    for (std::size_t c = 0; c < values.size() && c < row.size(); ++c) {
      if (utils::TypedAsItIs(values[c], layout.typing(c))) {
        row[c] = values[c];  // into the entry's own storage, which keeps its capacity from row to row
        continue;
      }
      Result<Value> typed = TypedEntry(values[c], c, layout, columns, read, log);
      // Reached only under kFailRead. The rest of the result is left unread, but samples of
      // earlier rows have been handed over already and are not taken back.
      if (!typed) return Fail(typed.error());
      row[c] = std::move(*typed);
    }
    DevicesOfRow(read, row, id_columns, devices, id_scratch);
    for (std::size_t d : devices) {
      const models::Device& device = table.Devices[d];
      // The index lists devices with their own database for every row, so this line is written
      // once per row for each of them. A device job has no index and passes the test, otherwise it
      // would skip its own device.
      if (read.target.by_id != nullptr && HasOwnDatabase(device)) {
        log.get().Infoln("表下有配置设备独自处理,表跳过", device.Id);
        continue;
      }
      log.SwitchTo(device.Id);
      SendSample(read, app, device, tag_columns, row, row_time, counts, log, draft);
    }
  }
}

Result<Reading> mapMatchDeviceAndSend(const Context& ctx, api::App& app, sql::Rows& rows,
                                      const models::Table& table, const DeviceIndex& index,
                                      JobCounters& counts, ColumnWatch* watch, const RowTime& row_time) {
  static const RowPolicy kPolicy = RowPolicy::TableJob();
  const std::string where = fmt::format("设备表={}", table.Id);
  // RowRead holds references, so the policy and `where` are named objects that outlive the call.
  // The same context serves the log lines and WritePoints, as in a table job.
  const RowRead read{.table = table, .target = RowTarget::ById(index), .policy = kPolicy, .where = where,
                     .log_ctx = ctx, .send_ctx = ctx};
  return ReadRows(read, app, rows, counts, watch, row_time);
}

namespace {

std::string WhereOf(const models::Table& table, const models::Device* device) {
  if (device == nullptr) return fmt::format("设备表={}", table.Id);
  return fmt::format("设备表={},设备={}", table.Id, device->Id);
}

std::optional<DeviceIndex> IndexOf(const models::Table& table, const models::Device* device) {
  if (device != nullptr) return std::nullopt;
  // The index keeps a reference to table.Devices; the job holds the table through table_ for as
  // long as it holds the index.
  return std::optional<DeviceIndex>(std::in_place, table.Devices);
}

}  // namespace

// Members are initialised in the order the class declares them. The later ones read table_,
// device_ and table_ctx_, not the `table` parameter, which has been moved from by then; reordering
// the declarations would break this.
SnapshotJob::SnapshotJob(std::shared_ptr<const models::Table> table, const models::Device* device,
                         std::shared_ptr<sql::Pool> pool, const Context& ctx, const std::atomic<api::App*>& app)
    : table_(std::move(table)),
      device_(device),
      index_(IndexOf(*table_, device_)),
      pool_(std::move(pool)),
      policy_(device_ ? RowPolicy::DeviceJob() : RowPolicy::TableJob()),
      where_(WhereOf(*table_, device_)),
      table_ctx_(logger::NewTableContext(ctx, table_->Id)),
      // The device job hands WritePoints the start context as it was given.
      send_ctx_(device_ ? ctx : table_ctx_),
      log_(logger::WithContext(device_ ? logger::NewTableDataContext(table_ctx_, device_->Id) : table_ctx_)),
      app_(app) {}

bool RunTick(RunGuard& guard, JobCounters& counts, const logger::Logger& log, std::string_view where,
             const std::function<bool()>& once) {
  const RunGuard::Tick tick = guard.TryBegin();
  if (!tick.run) {
    counts.TickSkipped();
    if (tick.warn) log.Warnf("{},{}", where, StillRunning(tick));
    // False covers a skipped tick as well as a failed run; only the counters tell them apart.
    return false;
  }
  counts.RunStarted();
  // `once` has to return normally: nothing but the Finish below frees the guard.
  const bool read = once();
  // RunEnded comes before Finish because it reads started_. Were the guard freed first, another
  // thread's run could overwrite it in between.
  counts.RunEnded(read);
  guard.Finish();
  return read;
}

bool SnapshotJob::Run() {
  // The host handle is loaded only once the guard has let the run in, and the run keeps that one.
  // It is dereferenced unchecked, so it must be set before the first tick.
  return RunTick(guard_, counts_, log_, where_, [this] { return RunOnce(*app_.load()); });
}

void SnapshotJob::Collect(metrics::Exposition& out) const {
  if (device_ == nullptr) counts_.Collect({{"table", table_->Id}}, out);
  else counts_.Collect({{"table", table_->Id}, {"device", device_->Id}}, out);
}

void SnapshotJob::AddStatus(metrics::StatusPage& out) const {
  counts_.Status(table_->Id, device_ ? &device_->Id : nullptr, out);
}

bool SnapshotJob::RunOnce(api::App& app) {
  const std::string& statement = (device_ ? *device_->DeviceConfig : table_->DeviceConfig).Settings.Sql;
  if (policy_.log_statement) log_.Infof("{},执行sql={}", where_, statement);
  // The query has no deadline; the start context only names the run in logs.
  Result<std::unique_ptr<sql::Rows>> rows = pool_->Query(Context(), statement);
  if (!rows) {
    log_.Errorf("{},执行sql={},查询失败:{}", where_, statement, rows.error().text());
    // The log line carries the statement as well, while the text noted for the status page leaves
    // it out.
    counts_.NoteError(fmt::format("查询失败:{}", rows.error().text()));
    return false;
  }
  // index_ is filled exactly when device_ is null, so the dereference holds in the branch that
  // makes it.
  const RowTarget target = device_ ? RowTarget::Only(*device_) : RowTarget::ById(*index_);
  const RowRead read{.table = *table_, .target = target, .policy = policy_, .where = where_,
                     .log_ctx = table_ctx_, .send_ctx = send_ctx_};
  Result<Reading> matched = ReadRows(read, app, **rows, counts_, &columns_);
  // Only errors still unreported arrive here, such as a value that fails its typing in a table
  // job. A read cut short was logged and noted where it happened and just gives false below.
  if (!matched) {
    log_.Errorf("{},匹配设备时发生错误:{}", where_, matched.error().text());
    counts_.NoteError(fmt::format("匹配设备时发生错误:{}", matched.error().text()));
    return false;
  }
  return *matched == Reading::kComplete;
}

// The null device is what makes this a table job: it selects the id index, the table policy and
// the table's own statement.
TableJob::TableJob(std::shared_ptr<const models::Table> table, std::shared_ptr<sql::Pool> pool, const Context& ctx,
                   const std::atomic<api::App*>& app)
    : SnapshotJob(std::move(table), nullptr, std::move(pool), ctx, app) {}

// Passes the address of `device`, which stays valid because the job shares ownership of the table
// whose list holds it.
DeviceJob::DeviceJob(std::shared_ptr<const models::Table> table, const models::Device& device,
                     std::shared_ptr<sql::Pool> pool, const Context& ctx, const std::atomic<api::App*>& app)
    : SnapshotJob(std::move(table), &device, std::move(pool), ctx, app) {}

}  // namespace rowcast::services
