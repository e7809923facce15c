#include "sqldriver/services/database_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "sdk/api/tcp_suggest.h"
#include "sdk/base/free_memory.h"
#include "sdk/logger/logger.h"
#include "sqldriver/models/masking.h"
#include "sqldriver/models/text_form.h"
#include "sqldriver/models/unknown_keys.h"
#include "sqldriver/services/incremental_job.h"
#include "sqldriver/services/jobs.h"
#include "sqldriver/sources/kinds.h"
#include "sqldriver/sources/resolve.h"

namespace rowcast::services {
namespace {

constexpr std::string_view kNotImplemented = "未实现";

void ExitProcess(int status) {
  logger::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// "12-16 18:30:05": month-day hour:minute:second in local time.
std::string LocalMonthDayTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec);
}

// What a start or restart set up, for its summary line.
struct StartSummary {
  std::size_t tables = 0;
  std::size_t devices = 0;
  std::size_t jobs = 0;
  std::size_t poolsOpened = 0;
  std::size_t poolsFailed = 0;
};

std::string EverySpec(std::int64_t interval) { return fmt::format("@every {}s", interval); }

// `ctx` bounded by `limit` as well.
std::pair<Context, Context::CancelFunc> WithLimit(const Context& ctx, std::chrono::milliseconds limit) {
  const Clock::time_point bound = Clock::now() + limit;
  const std::optional<Clock::time_point> own = ctx.Deadline();
  return ctx.WithDeadline(own ? std::min(*own, bound) : bound);
}

// Warns once about each unknown key of the document.
void WarnUnknownKeys(const logger::Logger& log, std::string_view document) {
  for (const models::UnknownKey& key : models::UnknownKeys(document)) log.Warnf("{}", models::UnknownKeyWarning(key));
}

// A table that gets no job that reads anything, and the line that says why:
// "设备表=<id>,没有定时任务: <why>".
struct JoblessTable {
  std::string table;
  std::string line;
};

// The tables of the resolved `config` that can get no such job, found
// without opening a pool: an unknown database kind or an empty statement.
std::vector<JoblessTable> JoblessTables(const models::Config& config) {
  std::vector<JoblessTable> out;
  for (const models::Table& table : config.Tables) {
    const models::ResolvedSource source = sources::SourceOf(table.DeviceConfig);
    // A table whose own kind is unknown reads with the instance's.
    const std::string& own = table.DeviceConfig.Settings.DriverName;
    const std::string& kind = sources::KindNamed(own) ? own : config.DeviceConfig.Settings.DriverName;
    if (source.source.backend.empty())
      out.push_back({table.Id, fmt::format("设备表={},没有定时任务: 未知数据库类型driverName={}", table.Id, kind)});
    else if (table.DeviceConfig.Settings.Sql.empty())
      out.push_back({table.Id, fmt::format("设备表={},没有定时任务: sql为空", table.Id)});
  }
  return out;
}

}  // namespace

DatabaseDriver::DatabaseDriver(DriverOptions options)
    : options_(std::move(options)),
      cursors_(options_.cursorStore ? options_.cursorStore
                                    : std::make_shared<DirectoryCursorStore>(options_.stateDir)),
      scheduler_(tasks_) {}

DatabaseDriver::~DatabaseDriver() = default;

std::shared_ptr<DatabaseDriver> NewDatabaseDriver(DriverOptions options) { return std::make_shared<DatabaseDriver>(std::move(options)); }

Status DatabaseDriver::Start(const Context& ctx, api::App& app, std::string_view config) {
  MutexLock lock(start_mu_);
  // A configuration of many devices is a few large blocks that malloc takes
  // from fresh mappings: what the caller freed (its own parse of the same
  // document) goes back first instead of staying resident beside them, and
  // what decoding and opening the pools freed goes back after.
  ReleaseFreedMemory();
  Status started = first_start_ ? FirstStart(ctx, app, config) : ReloadLocked(ctx, app, config);
  ReleaseFreedMemory();
  return started;
}

Status DatabaseDriver::Reload(const Context& ctx, api::App& app, std::string_view document) {
  MutexLock lock(start_mu_);
  ReleaseFreedMemory();  // as for Start
  Status reloaded = ReloadLocked(ctx, app, document);
  ReleaseFreedMemory();
  return reloaded;
}

Status DatabaseDriver::RunOnce(const Context& ctx, api::App& app, std::string_view config) {
  MutexLock lock(start_mu_);
  const logger::Logger log = logger::WithContext(ctx);
  if (log.IsLevelEnabled(logger::InfoLevel)) log.Infof("单次运行,收到的配置:{}", models::MaskDocument(config));
  app_.store(&app);
  dry_run_ = true;
  Result<models::Config> decoded = models::DecodeConfig(config);
  if (!decoded) return Fail(decoded.error());
  WarnUnknownKeys(log, config);
  std::vector<Job> jobs;
  if (Status s = Setup(ctx, std::move(*decoded), [&](const Job& job) {
        jobs.push_back(job);
        return true;
      });
      !s)
    return s;
  // A table whose statement is empty or whose pool did not open reads
  // nothing.
  std::vector<JoblessTable> jobless = JoblessTables(*config_);
  for (const models::Table& table : config_->Tables) {
    const auto named = [&](const auto& item) { return item.table == table.Id; };
    if (std::none_of(jobs.begin(), jobs.end(), named) && std::none_of(jobless.begin(), jobless.end(), named))
      jobless.push_back({table.Id, fmt::format("设备表={},没有定时任务: 链接池打开失败", table.Id)});
  }
  for (const JoblessTable& table : jobless) log.Errorf("{}", table.line);
  // One after the other, in configuration order, so that the output is the
  // same from one dry run to the next.
  std::size_t unread = 0, incomplete = 0;
  for (const Job& job : jobs) {
    unread += job.run() ? 0 : 1;
    incomplete += job.complete() ? 0 : 1;
  }
  for (auto& [key, opened] : dbs_) (void)opened.pool->Close();
  if (unread > 0) return Fail(fmt::format("{}个定时任务未能读取数据,共{}个", unread, jobs.size()));
  if (!jobless.empty()) return Fail(fmt::format("{}个设备表没有定时任务", jobless.size()));
  if (incomplete > 0) return Fail(fmt::format("{}个定时任务的结果缺少列,共{}个", incomplete, jobs.size()));
  return {};
}

Status DatabaseDriver::FirstStart(const Context& ctx, api::App& app, std::string_view document) {
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("启动驱动......");
  // The document's text forms cost a few hundred bytes per device: built only when logged.
  if (log.IsLevelEnabled(logger::InfoLevel)) log.Infof("收到的配置:{}", models::MaskDocument(document));
  app_.store(&app);
  Result<models::Config> config = models::DecodeConfig(document);
  if (!config) return Fail(config.error());
  WarnUnknownKeys(log, document);
  if (Status s = Schedule(ctx, std::move(*config)); !s) return s;
  tasks_.Submit([this, log] {
    // At error level: with the production level (warnings and errors) an info
    // line would hide that the preview is not served.
    if (Status s = startHttpServer(); !s) log.Errorf("启动接口服务错误:{}", s.error().text());
    log.Infof("启动接口服务完成");
  });
  first_start_ = false;
  return {};
}

Status DatabaseDriver::ReloadLocked(const Context& ctx, api::App& app, std::string_view document) {
  const logger::Logger log = logger::WithContext(ctx);
  if (log.IsLevelEnabled(logger::InfoLevel)) log.Infof("开始重启,解析配置: 配置={}", models::MaskDocument(document));
  const std::vector<Entry> before = scheduler_.Entries();
  if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("重启前所有的定时任务:{}", FormatEntries(before));
  for (const Entry& e : before) scheduler_.Remove(e.ID);
  job_metrics_.clear();
  // Runs under way keep their pools; closing makes them fail cleanly.
  for (auto& [key, opened] : dbs_) (void)opened.pool->Close();
  app_.store(&app);
  // A fresh record: nothing of the earlier document survives into the new one.
  Result<models::Config> config = models::DecodeConfig(document);
  if (!config) return Fail(config.error());
  WarnUnknownKeys(log, document);
  if (Status s = Schedule(ctx, std::move(*config)); !s) return s;
  if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("重启后所有的定时任务:{}", FormatEntries(scheduler_.Entries()));
  return {};
}

Status DatabaseDriver::Setup(const Context& ctx, models::Config config, const JobSink& place) {
  if (Status s = sources::ResolveConfig(config); !s) return s;
  config_ = std::make_shared<const models::Config>(std::move(config));
  return OpenPoolsAndPlaceJobs(ctx, place);
}

Status DatabaseDriver::Schedule(const Context& ctx, models::Config config) {
  return Setup(ctx, std::move(config), [this](const Job& job) REQUIRES(start_mu_) {
    // The scheduler runs such a job every second; say so rather than let a
    // typo in the configuration hammer the database unnoticed.
    if (job.interval < 1) job.log.Warnf("设备表={},采集周期={}秒小于1秒,按每1秒执行", job.table, job.interval);
    Result<EntryID> added = scheduler_.Add(EverySpec(job.interval), [run = job.run] { run(); });
    if (!added) {
      job.log.Errorf("设备表={},定时任务启动失败:{}", job.table, added.error().text());
      return false;
    }
    if (metrics::Registry* registry = app_.load()->Metrics()) job_metrics_.push_back(registry->Add(job.counts));
    return true;
  });
}

Status DatabaseDriver::OpenPoolsAndPlaceJobs(const Context& ctx, const JobSink& place) {
  StartSummary summary;
  summary.tables = config_->Tables.size();
  for (const models::Table& table : config_->Tables) summary.devices += table.Devices.size();
  if (!config_->Tables.empty()) {
    summary.poolsFailed = ReopenPools(ctx);
    summary.poolsOpened = dbs_.size();
    summary.jobs = PlaceJobs(ctx, place);
  }
  logger::WithContext(ctx).Infof("启动汇总: 表={},设备={},定时任务={},链接池打开={},链接池失败={}", summary.tables,
                                 summary.devices, summary.jobs, summary.poolsOpened, summary.poolsFailed);
  return {};
}

std::size_t DatabaseDriver::PlaceJobs(const Context& ctx, const JobSink& place) {
  const logger::Logger log = logger::WithContext(ctx);
  if (log.IsLevelEnabled(logger::InfoLevel)) log.Infof("表设备配置:{}", models::TablesText{config_->Tables});
  // Each job holds its table through the configuration, which lives while any job does.
  const auto shared = [this](const models::Table& table) REQUIRES(start_mu_) {
    return std::shared_ptr<const models::Table>(config_, &table);
  };
  std::size_t placed = 0;
  for (const models::Table& table : config_->Tables) {
    if (std::optional<Job> job = TableJobOf(ctx, shared(table)); job && place(*job)) ++placed;
  }
  for (const models::Table& table : config_->Tables) {
    for (const models::Device& device : table.Devices) {
      if (std::optional<Job> job = DeviceJobOf(ctx, shared(table), device); job && place(*job)) ++placed;
    }
  }
  return placed;
}

std::optional<DatabaseDriver::Job> DatabaseDriver::TableJobOf(const Context& ctx,
                                              const std::shared_ptr<const models::Table>& shared) {
  const models::Table& table = *shared;
  const Context table_ctx = logger::NewTableContext(ctx, table.Id);
  const logger::Logger log = logger::WithContext(table_ctx);
  const models::ResolvedSource source = sources::SourceOf(table.DeviceConfig);
  auto pool = dbs_.find(source.Key());
  if (pool == dbs_.end()) {
    log.Errorf("从链接池中获取链接失败:{}", source.MaskedKey());
    return std::nullopt;
  }
  if (!table.DeviceConfig.Settings.Incremental.empty()) {
    Result<IncrementalSetup> setup = IncrementalSetupOf(table, source, config_->ID, cursors_);
    if (!setup) {
      log.Errorf("设备表={},增量读取配置错误:{}", table.Id, setup.error().text());
      return std::nullopt;
    }
    setup->dry_run = dry_run_;
    auto job = std::make_shared<IncrementalTableJob>(shared, pool->second.pool, ctx, app_, std::move(*setup));
    // Its run fails on a missing cursor column; tag columns are read as by a table job.
    return Job{table.Id, table.DeviceConfig.Settings.Interval, [job] { return job->Run(); }, [] { return true; }, log,
               job};
  }
  auto job = std::make_shared<TableJob>(shared, pool->second.pool, ctx, app_);
  return Job{table.Id, table.DeviceConfig.Settings.Interval, [job] { return job->Run(); },
             [job] { return job->Complete(); }, log, job};
}

std::optional<DatabaseDriver::Job> DatabaseDriver::DeviceJobOf(const Context& ctx, const std::shared_ptr<const models::Table>& shared,
                                               const models::Device& device) {
  const models::Table& table = *shared;
  const logger::Logger log = logger::WithContext(logger::NewTDContext(ctx, table.Id, device.Id));
  const models::ResolvedSource source = sources::SourceOf(*device.DeviceConfig);
  if (!device.DeviceConfig->Settings.Incremental.empty() && !source.source.backend.empty()) {
    // Refused rather than read as a snapshot, which would publish every row on every tick.
    Result<models::IncrementalBlock> block = models::ParseIncremental(device.DeviceConfig->Settings.Incremental.text);
    log.Errorf("设备表={},设备={},增量读取配置错误:{}", table.Id, device.Id,
               block ? std::string("incremental: a device's own job does not read incrementally yet; give the block "
                                  "to its table")
                    : block.error().text());
    return std::nullopt;
  }
  if (source.source.backend.empty() || source.source.dsn.empty()) {
    log.Errorf("设备表={},设备={}.DriverName:{}或者DataSourceName:{}为空！", table.Id, device.Id, source.source.backend,
               source.maskedDsn);
    return std::nullopt;
  }
  auto pool = dbs_.find(source.Key());
  if (pool == dbs_.end()) {
    log.Errorf("设备表={},设备={},从maps中获取链接失败:{}", table.Id, device.Id, source.MaskedKey());
    return std::nullopt;
  }
  auto job = std::make_shared<DeviceJob>(shared, device, pool->second.pool, ctx, app_);
  return Job{table.Id, device.DeviceConfig->Settings.Interval, [job] { return job->Run(); },
             [job] { return job->Complete(); }, log, job};
}

std::size_t DatabaseDriver::ReopenPools(const Context& ctx) {
  const logger::Logger log = logger::WithContext(ctx);
  for (auto& [key, opened] : dbs_) {
    if (Status closed = opened.pool->Close(); !closed)
      log.Errorf("engine({})关闭失败:{}", opened.maskedKey, closed.error().text());
  }
  dbs_.clear();
  std::set<std::string> failed;  // pool keys, each counted once however many tables share it
  const auto open = [&](const models::ResolvedSource& source) REQUIRES(start_mu_) {
    const PoolOpening opening = OpenPool(ctx, source);
    if (opening == PoolOpening::kFailed) failed.insert(source.Key());
    return opening == PoolOpening::kOpened;
  };
  for (const models::Table& table : config_->Tables) {
    const models::ResolvedSource source = sources::SourceOf(table.DeviceConfig);
    if (open(source)) {
      log.Infof("设备表={},数据库链接池初始化成功:driverName={},dataSourceName={}", table.Id, source.source.backend,
                source.maskedDsn);
    }
    // Device pools are opened whether or not the table's pool was new.
    for (const models::Device& device : table.Devices) {
      const models::ResolvedSource device_source = sources::SourceOf(*device.DeviceConfig);
      if (device_source.source.backend.empty() || device_source.source.dsn.empty()) continue;
      if (open(device_source)) {
        log.Infof("设备={},数据库链接池初始化成功:driverName={},dataSourceName={}", device.Id,
                  device_source.source.backend, device_source.maskedDsn);
      }
    }
  }
  return failed.size();
}

DatabaseDriver::PoolOpening DatabaseDriver::OpenPool(const Context& ctx, const models::ResolvedSource& source) {
  const std::string key = source.Key();
  if (dbs_.contains(key)) return PoolOpening::kShared;
  Result<std::shared_ptr<sql::Pool>> pool = sources::Open(source.source, options_.sql);
  if (!pool) {
    const Error advised = api::TcpClientErrSuggest(pool.error()).second;
    logger::WithContext(logger::NewErrorContext(ctx, advised)).Errorf("{}", advised.text());
    return PoolOpening::kFailed;
  }
  dbs_.emplace(key, OpenedPool{std::move(*pool), source.MaskedKey()});
  return PoolOpening::kOpened;
}

Status DatabaseDriver::startHttpServer() {
  if (!options_.previewServer) return {};
  return options_.previewServer();
}

std::vector<std::string> DatabaseDriver::Check(std::string_view document) const {
  Result<models::Config> config = models::DecodeConfig(document);
  if (!config) return {"实例配置错误," + config.error().text()};
  std::vector<std::string> lines;
  for (const models::UnknownKey& key : models::UnknownKeys(document)) lines.push_back(models::UnknownKeyWarning(key));
  if (Status resolved = sources::ResolveConfig(*config); !resolved) {
    lines.push_back("实例配置错误," + resolved.error().text());
    return lines;
  }
  for (const JoblessTable& table : JoblessTables(*config)) lines.push_back(table.line);
  return lines;
}

Result<std::string> DatabaseDriver::Schema(const Context&, api::App&) { return std::string(kNotImplemented); }

Result<Value> DatabaseDriver::Run(const Context&, api::App&, const entity::Command&) { return Value(); }

Result<Value> DatabaseDriver::WriteTag(const Context&, api::App&, const entity::Command&) { return Value(); }

Result<Value> DatabaseDriver::HttpProxy(const Context&, api::App&, const std::string&, const api::Headers&,
                                std::string_view) {
  return Value();
}

Result<Value> DatabaseDriver::BatchRun(const Context&, api::App&, const entity::BatchCommand&) {
  return Fail(std::string(kNotImplemented));
}

Result<Value> DatabaseDriver::Debug(const Context& ctx, api::App&, std::string_view request) {
  Result<models::Settings> settings = models::DecodeSettings(request);
  if (!settings) return Fail(settings.error());
  const models::ResolvedSource source = sources::Resolve(*settings);
  const auto failed = [&](const Error& err) {
    std::string text =
        fmt::format("链接数据库{}失败:{}", source.source.backend + " " + source.maskedDsn, err.text());
    logger::WithContext(ctx).Errorf("{}", text);
    return Fail(Error::Wrap(std::move(text), err));
  };
  Result<std::shared_ptr<sql::Pool>> pool = sources::Open(source.source, options_.sql);
  if (!pool) return failed(pool.error());
  // Opening a pool connects nowhere; the test is only worth its name if it does.
  auto [bounded, release] = WithLimit(ctx, options_.debugTimeout);
  Status pinged = (*pool)->Ping(bounded);
  release();
  (void)(*pool)->Close();
  if (!pinged) return failed(pinged.error());
  return Value(fmt::format("{}数据库连接成功", source.source.backend));
}

Status DatabaseDriver::Stop(const Context& ctx, api::App&) {
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("stop ...");
  tasks_.Submit([this, log] {
    log.Infof("进入退出协程开始休眠,时间:{} \n", LocalMonthDayTime());
    std::this_thread::sleep_for(options_.stopDelay);
    log.Infof("休眠时间结束,时间:{} \n", LocalMonthDayTime());
    if (options_.exit) {
      options_.exit(0);
    } else {
      ExitProcess(0);
    }
  });
  return {};
}

}  // namespace rowcast::services
