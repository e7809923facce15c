#include "sqldriver/services/jobs.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <optional>

#include "sdk/base/duration.h"
#include "sqldriver/models/text_form.h"
#include "sqldriver/sources/resolve.h"
#include "sqldriver/utils/typing.h"

namespace rowcast::services {
namespace {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text a row's id entry is compared by: its default text form without
// blanks at either end; "<nil>" when the row has no entry.
std::string IdText(const Value* entry) {
  std::string text = entry ? models::FormatValue(*entry) : "<nil>";
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The columns of each tag of `tags` in one result.
std::vector<std::span<const std::size_t>> TagColumns(const std::vector<models::Tag>& tags,
                                                     const utils::RowLayout& layout) {
  std::vector<std::span<const std::size_t>> out;
  out.reserve(tags.size());
  for (const models::Tag& tag : tags) out.push_back(layout.ColumnsNamed(tag.ColumnName));
  return out;
}

// One sample's fields: one per tag whose column has a value in the row, with
// the tag's text mapping applied.
template <class Log>
std::vector<entity::Field> BuildFields(const std::vector<models::Tag>& tags,
                                       const std::vector<std::span<const std::size_t>>& tag_columns,
                                       const std::vector<Value>& row, Log&& log,
                                       logger::RecordLevel mapping_level, const std::string& table_id,
                                       const std::string& device_id) {
  std::vector<entity::Field> fields;
  fields.reserve(tags.size());
  for (std::size_t t = 0; t < tags.size(); ++t) {
    const Value* value = utils::RowLayout::Find(row, tag_columns[t]);
    if (value == nullptr) continue;
    const models::Tag& tag = tags[t];
    const std::string* text = value->get_if<std::string>();
    if (!tag.SourceValue.empty() && !tag.TargetValue.empty() && text != nullptr && *text == tag.SourceValue) {
      if (mapping_level == logger::RecordLevel::kInfo) {
        log().Infof("设备表={},设备={},tag={},映射值转换成功:{}->{}", table_id, device_id, tag.ID, tag.SourceValue,
                  tag.TargetValue);
      } else {
        log().Errorf("设备表={},设备={},tag={},映射值转换成功:{}->{}", table_id, device_id, tag.ID, tag.SourceValue,
                   tag.TargetValue);
      }
      fields.push_back(entity::Field{static_cast<const entity::Tag&>(tag), Value(tag.TargetValue)});
      continue;
    }
    fields.push_back(entity::Field{static_cast<const entity::Tag&>(tag), *value});
  }
  return fields;
}

entity::Point MakePoint(const models::Device& device, std::vector<entity::Field> fields,
                        std::optional<std::int64_t> time = std::nullopt) {
  entity::Point p;
  p.Table = device.Table;
  p.ID = device.Id;
  p.Fields = std::move(fields);
  p.UnixTime = time ? *time : NowMillis();
  return p;
}

// The logger of a table job's run. Once a device has matched, the run's
// lines carry that device's id; the logger for it is made only when a line
// is written, since most runs write none per sample below information level.
class RunLogger {
 public:
  explicit RunLogger(const Context& ctx) : ctx_(ctx) {}

  void SwitchTo(const std::string& device) {
    if (device_ != nullptr && *device_ == device) return;
    device_ = &device;
    logger_.reset();
  }
  const logger::Logger& get() {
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

// The stall warning of a skipped tick; the repeats add how long the run has
// been under way, in whole seconds.
std::string StillRunning(const RunGuard::Tick& tick) {
  constexpr std::string_view kStillRunning = "上一次采集尚未结束,跳过本次采集";
  if (!tick.under_way) return std::string(kStillRunning);
  return fmt::format("{},已运行={}", kStillRunning,
                     FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(*tick.under_way)));
}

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

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

JobCounters::JobCounters() : last_good_ns_(NowNanos()) {}

void JobCounters::RunEnded(bool read) {
  runs_.Add();
  if (!read) failed_runs_.Add();
  else last_good_ns_.store(NowNanos(), std::memory_order_relaxed);
  run_seconds_.Observe(std::chrono::duration<double>(Clock::now() - started_).count());
}

void JobCounters::Collect(metrics::Labels labels, metrics::Exposition& out) const {
  out.Add(kRuns, labels, runs_.value());
  out.Add(kFailedRuns, labels, failed_runs_.value());
  out.Add(kSkippedTicks, labels, skipped_ticks_.value());
  out.Add(kRowsRead, labels, rows_read_.value());
  out.Add(kPublished, labels, samples_published_.value());
  out.Add(kFailed, labels, samples_failed_.value());
  out.Add(kRunSeconds, labels, run_seconds_);
  const std::int64_t since = NowNanos() - last_good_ns_.load(std::memory_order_relaxed);
  out.Add(kSinceGood, labels, static_cast<double>(since) / 1e9);
}

void ColumnWatch::See(const logger::Logger& log, const std::string& where, const std::vector<models::Tag>& tags,
                      const std::vector<std::span<const std::size_t>>& tag_columns, const std::string* id_column,
                      bool id_found) {
  bool complete = id_column == nullptr || id_found;
  for (const auto& columns : tag_columns) complete = complete && !columns.empty();
  complete_.store(complete, std::memory_order_relaxed);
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
    last_warning_.reset();
    return {.run = true, .warn = false, .under_way = std::nullopt};
  }
  if (!last_warning_) {
    last_warning_ = now;
    return {.run = false, .warn = true, .under_way = std::nullopt};
  }
  if (now - *last_warning_ < kWarnEvery) return {};
  last_warning_ = now;
  return {.run = false, .warn = true, .under_way = now - started_};
}

void RunGuard::Finish() {
  MutexLock lock(mu_);
  running_ = false;
}

bool HasOwnDatabase(const models::Device& d) { return sources::NamesSource(*d.DeviceConfig); }

DeviceIndex::DeviceIndex(const std::vector<models::Device>& devices)
    : devices_(devices), slots_(std::bit_ceil(2 * devices.size() + 1), kFree) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (HasOwnDatabase(devices[i])) {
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
  for (std::size_t slot = SlotOf(id); slots_[slot] != kFree; slot = (slot + 1) & (slots_.size() - 1)) {
    if (devices_[slots_[slot]].Id == id) out.push_back(slots_[slot]);
  }
  if (own_.empty()) return;
  const std::size_t matched = out.size();
  out.insert(out.end(), own_.begin(), own_.end());
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(matched), out.end());
}

Result<Reading> mapMatchDeviceAndSend(const Context& ctx, api::App& app, sql::Rows& rows,
                                      const models::Table& table, const DeviceIndex& index,
                                      JobCounters& counts, ColumnWatch* watch, const RowTime& row_time) {
  if (Status names = rows.ColumnNamesStatus(); !names) return Fail(names.error());
  if (Status types = rows.ColumnTypesStatus(); !types) return Fail(types.error());
  const std::vector<sql::Column>& columns = rows.columns();
  const utils::RowLayout layout(columns);
  const auto tag_columns = TagColumns(table.DeviceConfig.Tags, layout);
  const auto id_columns = layout.ColumnsNamed(table.DeviceConfig.Settings.LogicalUid);
  RunLogger log(ctx);
  if (watch != nullptr) {
    // The id column matters only when some device is matched by it.
    const bool matches = std::any_of(table.Devices.begin(), table.Devices.end(),
                                     [](const models::Device& d) { return !HasOwnDatabase(d); });
    watch->See(log.get(), fmt::format("设备表={}", table.Id), table.DeviceConfig.Tags, tag_columns,
               matches ? &table.DeviceConfig.Settings.LogicalUid : nullptr, !id_columns.empty());
  }
  std::vector<Value> row(columns.size());
  std::vector<std::size_t> devices;
  while (true) {
    Result<bool> next = rows.Next();
    if (!next) {
      // A failed read leaves the result unreadable: nothing more can come.
      log.get().Errorf("设备表={},值扫描失败:{}", table.Id, next.error().Detailed());
      return Reading::kCutShort;
    }
    if (!*next) return Reading::kComplete;
    counts.RowRead();
    const std::vector<Value>& values = rows.values();
    for (std::size_t c = 0; c < values.size() && c < row.size(); ++c) {
      if (values[c].is_null()) {
        row[c] = Value();
        continue;
      }
      Result<Value> typed = utils::TypeColumnValue(values[c], layout.typing(c));
      if (!typed) return Fail(typed.error());
      row[c] = std::move(*typed);
    }
    index.Collect(IdText(utils::RowLayout::Find(row, id_columns)), devices);
    for (std::size_t d : devices) {
      const models::Device& device = table.Devices[d];
      if (HasOwnDatabase(device)) {
        log.get().Infoln("表下有配置设备独自处理,表跳过", device.Id);
        continue;
      }
      log.SwitchTo(device.Id);
      std::vector<entity::Field> fields =
          BuildFields(table.DeviceConfig.Tags, tag_columns, row, [&]() -> const logger::Logger& { return log.get(); },
                      logger::RecordLevel::kInfo, table.Id, device.Id);
      if (fields.empty()) {
        log.get().Errorf("设备表={},设备={},数据点处理后为空，跳过后续处理！", table.Id, device.Id);
        continue;
      }
      const entity::Point point = MakePoint(device, std::move(fields), row_time ? row_time() : std::nullopt);
      Status sent = app.WritePoints(ctx, point);
      counts.SampleSent(sent.has_value());
      if (!sent) {
        log.get().Errorf("设备表={},设备={},发送数据:{},失败:{}", table.Id, device.Id, models::PointText{point},
                   sent.error().Detailed());
      } else if (logger::IsLevelEnabled(logger::InfoLevel)) {
        log.get().Infof("设备表={},设备={},发送数据:{},成功", table.Id, device.Id, models::PointText{point});
      }
    }
  }
}

TableJob::TableJob(std::shared_ptr<const models::Table> table, std::shared_ptr<sql::Pool> pool, const Context& ctx,
                   const std::atomic<api::App*>& app)
    : table_(std::move(table)),
      index_(table_->Devices),
      pool_(std::move(pool)),
      ctx_(logger::NewTableContext(ctx, table_->Id)),
      log_(logger::WithContext(ctx_)),
      app_(app) {}

bool TableJob::Run() {
  const RunGuard::Tick tick = guard_.TryBegin();
  if (!tick.run) {
    counts_.TickSkipped();
    if (tick.warn) log_.Warnf("设备表={},{}", table_->Id, StillRunning(tick));
    return false;
  }
  counts_.RunStarted();
  const bool read = RunOnce(*app_.load());
  counts_.RunEnded(read);
  guard_.Finish();
  return read;
}

void TableJob::Collect(metrics::Exposition& out) const { counts_.Collect({{"table", table_->Id}}, out); }

bool TableJob::RunOnce(api::App& app) {
  const std::string& statement = table_->DeviceConfig.Settings.Sql;
  log_.Infof("设备表={},执行sql={}", table_->Id, statement);
  // The query has no deadline; the start context only names the run in logs.
  Result<std::unique_ptr<sql::Rows>> rows = pool_->Query(Context(), statement);
  if (!rows) {
    log_.Errorf("设备表={},执行sql={},查询失败:{}", table_->Id, statement, rows.error().text());
    return false;
  }
  Result<Reading> matched = mapMatchDeviceAndSend(ctx_, app, **rows, *table_, index_, counts_, &columns_);
  if (!matched) {
    log_.Errorf("设备表={},匹配设备时发生错误:{}", table_->Id, matched.error().text());
    return false;
  }
  return *matched == Reading::kComplete;
}

DeviceJob::DeviceJob(std::shared_ptr<const models::Table> table, const models::Device& device,
                     std::shared_ptr<sql::Pool> pool, const Context& ctx, const std::atomic<api::App*>& app)
    : table_(std::move(table)),
      device_(device),
      pool_(std::move(pool)),
      ctx_(ctx),
      log_(logger::WithContext(logger::NewTDContext(ctx, table_->Id, device_.Id))),
      app_(app) {}

bool DeviceJob::Run() {
  const RunGuard::Tick tick = guard_.TryBegin();
  if (!tick.run) {
    counts_.TickSkipped();
    if (tick.warn) log_.Warnf("设备表={},设备={},{}", table_->Id, device_.Id, StillRunning(tick));
    return false;
  }
  counts_.RunStarted();
  const bool read = RunOnce(*app_.load());
  counts_.RunEnded(read);
  guard_.Finish();
  return read;
}

void DeviceJob::Collect(metrics::Exposition& out) const {
  counts_.Collect({{"table", table_->Id}, {"device", device_.Id}}, out);
}

bool DeviceJob::RunOnce(api::App& app) {
  const std::string& statement = device_.DeviceConfig->Settings.Sql;
  Result<std::unique_ptr<sql::Rows>> rows = pool_->Query(Context(), statement);
  if (!rows) {
    log_.Errorf("设备表={},设备={},执行sql={},查询失败:{}", table_->Id, device_.Id, statement, rows.error().text());
    return false;
  }
  return ReadRows(app, **rows);
}

bool DeviceJob::ReadRows(api::App& app, sql::Rows& rows) {
  if (Status names = rows.ColumnNamesStatus(); !names) {
    log_.Errorf("设备表={},设备={},获取列名失败:{}", table_->Id, device_.Id, names.error().text());
    return false;
  }
  if (Status types = rows.ColumnTypesStatus(); !types) {
    log_.Errorf("设备表={},设备={},获取列名类型失败:{}", table_->Id, device_.Id, types.error().text());
    return false;
  }
  const std::vector<sql::Column>& columns = rows.columns();
  const utils::RowLayout layout(columns);
  const auto tag_columns = TagColumns(table_->DeviceConfig.Tags, layout);
  columns_.See(log_, fmt::format("设备表={},设备={}", table_->Id, device_.Id), table_->DeviceConfig.Tags, tag_columns,
               nullptr, true);
  std::vector<Value> row(columns.size());
  while (true) {
    Result<bool> next = rows.Next();
    if (!next) {
      log_.Errorf("设备表={},设备={},值扫描失败:{}", table_->Id, device_.Id, next.error().Detailed());
      return false;
    }
    if (!*next) return true;
    counts_.RowRead();
    const std::vector<Value>& values = rows.values();
    for (std::size_t c = 0; c < values.size() && c < row.size(); ++c) {
      row[c] = Value();
      if (values[c].is_null()) continue;
      Value normalised = utils::Intface2TypeValue(values[c]);
      const utils::ColumnTyping typing = layout.typing(c);
      Result<Value> typed = utils::TypeValue(normalised, typing);
      if (typed) {
        row[c] = std::move(*typed);
        continue;
      }
      const std::string& text = *normalised.get_if<std::string>();
      if (typing == utils::ColumnTyping::kFloat) {
        log_.Errorf("设备表={},设备={},列名:{},字符串:{}转化float失败:{}", table_->Id, device_.Id, columns[c].name,
                    text, typed.error().Detailed());
      } else {
        log_.Errorf("设备表={},设备={},列名:{},字符串:{}转化int失败:{}", table_->Id, device_.Id, columns[c].name,
                    text, typed.error().Detailed());
      }
    }
    std::vector<entity::Field> fields =
        BuildFields(table_->DeviceConfig.Tags, tag_columns, row, [this]() -> const logger::Logger& { return log_; },
                    logger::RecordLevel::kError, table_->Id, device_.Id);
    if (fields.empty()) continue;
    const entity::Point point = MakePoint(device_, std::move(fields));
    Status sent = app.WritePoints(ctx_, point);
    counts_.SampleSent(sent.has_value());
    if (!sent) {
      log_.Errorf("设备表={},设备={},发送数据:{},失败:{}", table_->Id, device_.Id, models::PointText{point},
                  sent.error().Detailed());
      app.LogError(device_.Table, device_.Id,
                   Value(fmt::format("设备表={} 设备={},发送数据失败:{}", table_->Id, device_.Id, sent.error().text())));
    } else if (log_.IsLevelEnabled(logger::InfoLevel)) {
      log_.Infof("设备表={},设备={},发送数据:{},成功", table_->Id, device_.Id, models::PointText{point});
    }
  }
}

}  // namespace rowcast::services
