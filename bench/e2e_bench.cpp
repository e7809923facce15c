// The whole sample path, end to end: a PostgreSQL table read by a table job
// of the database driver, every row matched to its device and typed, each
// sample coerced, run through conversion (its tags configure no scaling, so
// values come out as they went in), encoded and published by the host on the
// MQTT queue, and counted as a subscriber receives it. Beside it, in the same
// run, the C client libraries doing the least that moves the same rows to the
// same broker (e2e_raw_loop.h): libpq single-row reads, snprintf JSON,
// libmosquitto publish at QoS 0.
//
// The table: 100,000 rows per tick, 1000 devices × 100 rows (a row's device
// in its "device_id" column, the devices interleaved as a plant's readings
// land), 10 numeric data point columns (float8 and int4). One table job with
// 10 tags and 1000 devices, configured by the same JSON document the platform
// sends on Start.
//
// First the driver runs as the service runs it: NewDatabaseDriver, Start with the
// document, the scheduler's "@every 1s" tick; that run is a check (every
// sample arrives) and a warm-up. The measured runs then start the table job's
// run directly (services::TableJob), one per round, so that exactly one run
// is under way: the same pool, rows, typing, matching, WritePoints and queue,
// without waiting for a tick.
//
// Logging goes to a log file (log.output "file"), in a directory of its own
// that is removed at the end, as the service configured for a file writes it.
// The file is rotated every 16 MiB, so that each level 4 run (about 110 MB of
// lines) rotates six or seven times and compresses its own log; a run counts
// until its rotated files are compressed, so the compression is counted in
// proportion to the bytes a run writes (what is left in the open file is
// compressed in a later run's count). Each round's process CPU is printed.
// Each round measures the driver at log level 3 (warnings) and at 4 (the
// default, one information line per sample), each followed by a raw run.
// Rates are counted from the start of the run to the last message the broker
// delivered; a ratio is the driver's rate over the raw run's that followed it
// in the same round, and each figure is the median over the rounds.
//
// Memory: rss_mb is the process's peak resident set (VmHWM) from the start
// of a driver run to its last delivery, counted afresh for each run after
// malloc has handed back what it held free; the figure is the highest over
// all driver runs. It includes the shared libraries the process maps (about
// 20 MiB before any run, printed first) and what the queue holds unwritten
// while the broker reads more slowly than the run publishes (the MQTT client
// lets about 1 MiB pile up). The raw loop's peak is printed beside it: its
// libmosquitto queue has no such bound.
//
// Needs the servers of scripts/services.sh (ROWCAST_TEST_PG, ROWCAST_TEST_MQTT,
// ROWCAST_TEST_MQTT_PASSWORD). The last lines are the figures,
// "<figure>: <value> <unit> (goal ...)".
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_raw_loop.h"
#include "e2e_scale.h"
#include "test_servers.h"
#include "mqtt_raw_publish.h"
#include "cpu_time.h"
#include "or_exit.h"
#include "sdk/host/host.h"
#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "sqldriver/models/models.h"
#include "sqldriver/services/database_driver.h"
#include "sqldriver/services/jobs.h"
#include "sqldriver/sources/kinds.h"
#include "sqldriver/sources/resolve.h"

namespace {

using namespace rowcast;
using bench::Median;
using bench::OrExit;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 1000;
constexpr int kRowsPerDevice = 100;
constexpr std::size_t kRows = static_cast<std::size_t>(kDevices) * kRowsPerDevice;
constexpr int kRounds = 5;
constexpr auto kDeliveryTimeout = std::chrono::seconds(300);

// The data point columns and their types, in ascending name order: the raw
// loop writes the fields in result order, the host in ascending key order.
struct Column {
  const char* name;
  const char* type;
};
constexpr Column kColumns[] = {
    {"current", "float8"}, {"flow_rate", "float8"}, {"frequency", "int4"},   {"humidity", "float8"},
    {"level", "int4"},     {"power", "int4"},       {"pressure", "float8"},  {"speed", "int4"},
    {"temperature", "float8"}, {"voltage", "float8"},
};

// The readings table: row g belongs to device g mod 1000. Floats carry two
// decimals, so the server's text and the host's shortest form agree.
std::string CreateTable(const std::string& table) {
  std::string columns, values;
  int k = 0;
  for (const Column& c : kColumns) {
    columns += fmt::format(", {} {}", c.name, c.type);
    ++k;
    values += std::string_view(c.type) == "int4" ? fmt::format(", (g * 13 + {}) % 5000", k * 71)
                                                 : fmt::format(", ((g * 37 + {}) % 100000) / 100.0", k * 1009);
  }
  return fmt::format(
      "SET client_min_messages = warning;"
      "DROP TABLE IF EXISTS {0};"
      "CREATE TABLE {0} (device_id varchar(16) NOT NULL{1});"
      "INSERT INTO {0} SELECT 'device-' || lpad((g % {2})::text, 6, '0'){3} FROM generate_series(0, {4}) g;",
      table, columns, kDevices, values, kRows - 1);
}

std::string Statement(const std::string& table) {
  std::string columns = "device_id";
  for (const Column& c : kColumns) columns += fmt::format(", {}", c.name);
  return fmt::format("SELECT {} FROM {}", columns, table);
}

std::string DeviceId(int d) { return fmt::format("device-{:06d}", d); }

// The instance configuration the platform would send: one table, its 10 tags
// on their columns, its 1000 devices, its PostgreSQL settings.
std::string Document(const bench::DatabaseAddress& pg, const std::string& table_id, const std::string& statement,
                     int interval) {
  using Json = nlohmann::ordered_json;
  Json tags = Json::array();
  for (const Column& c : kColumns) tags.push_back(Json::object({{"id", c.name}, {"columnName", c.name}}));
  Json devices = Json::array();
  for (int d = 0; d < kDevices; ++d) devices.push_back(Json::object({{"id", DeviceId(d)}}));
  Json settings = Json::object({{"logicalUid", "device_id"},
                                {"driverName", "postgres"},
                                {"ip", pg.host},
                                {"port", pg.port},
                                {"username", pg.user},
                                {"password", pg.password},
                                {"dbName", pg.database},
                                {"sql", statement},
                                {"interval", interval}});
  Json table = Json::object(
      {{"id", table_id}, {"device", Json::object({{"tags", tags}, {"settings", settings}})}, {"devices", devices}});
  return Json::object({{"tables", Json::array({table})}}).dump();
}

models::Table ResolvedTable(const std::string& document) {
  models::Config config = OrExit(models::DecodeConfig(document), "configuration");
  OrExit(sources::ResolveConfig(config), "resolving the configuration");
  if (config.Tables.size() != 1) {
    std::fprintf(stderr, "configuration: expected one table\n");
    std::exit(1);
  }
  return std::move(config.Tables.front());
}

// Waits until no more messages arrive under the counter's prefix, so that
// what a run left in flight does not weigh on the next one.
void Settle(bench::DeliveryCounter& counter) {
  std::size_t seen = counter.WaitFor(SIZE_MAX, std::chrono::milliseconds(300));
  for (;;) {
    const std::size_t now = counter.WaitFor(SIZE_MAX, std::chrono::milliseconds(300));
    if (now == seen) return;
    seen = now;
  }
}

struct Setup {
  std::filesystem::path log_dir;
  std::filesystem::path log_file;
  bench::DatabaseAddress pg;
  std::string project;
  std::string statement;
  bench::DeliveryCounter* counter;
  api::App* app;
};

std::string DataPrefix(const Setup& s, const std::string& table_id) {
  return "data/" + s.project + "/" + table_id + "/";
}

// The driver as the service runs it: started with the document, its first
// scheduled tick reads the table. Returns the delivery rate from that tick.
double ScheduledRun(const Setup& s) {
  const std::string table_id = "scheduled";
  s.counter->ExpectPrefix(DataPrefix(s, table_id));
  auto client = services::NewDatabaseDriver();
  OrExit(client->Start(Context(), *s.app, Document(s.pg, table_id, s.statement, 1)), "Start");
  const std::vector<services::Entry> entries = client->Entries();
  if (entries.size() != 1) {
    std::fprintf(stderr, "Start scheduled %zu jobs, expected 1\n", entries.size());
    std::exit(1);
  }
  // The tick's time on the steady clock that the counter uses.
  const auto tick = Clock::now() + std::chrono::duration_cast<Clock::duration>(entries.front().Next -
                                                                               std::chrono::system_clock::now());
  const double rate = s.counter->RateSince(tick, kRows, kDeliveryTimeout);
  // The count may already include the next tick's first samples.
  std::printf("scheduled run: %zu of %zu samples delivered, e.g. %s\n", std::min(s.counter->WaitFor(kRows, {}), kRows),
              kRows, s.counter->first_payload().c_str());
  // Destroying the client waits for a run under way (the next tick's, if it came).
  client.reset();
  Settle(*s.counter);
  return rate;
}

// CPU time the calling thread has used, in seconds.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Waits until the log directory holds no rotated file that is not yet
// compressed: the compression a run caused is part of that run.
void WaitForCompression(const std::filesystem::path& log_dir, const std::filesystem::path& log_file) {
  for (const auto give_up = Clock::now() + std::chrono::seconds(60); Clock::now() < give_up;) {
    bool pending = false;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
      pending = pending || (entry.path() != log_file && entry.path().extension() != ".gz");
    }
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Run {
  double delivered_per_s;
  double returned_s;  // until the run (or raw loop) returned
  double cpu_s;       // of the thread that ran it, which also writes to the broker's socket
  double process_cpu_s;  // of the whole process until the last delivery and the run's log compression
  double peak_rss_mib;  // of the whole process, from the start of the run to the last delivery
  std::string first;
};

// One run of the table job, started directly, at log level `level`.
Run DriverRun(const Setup& s, const std::shared_ptr<sql::Pool>& pool, logger::LogLevel level,
              const std::string& table_id) {
  const std::atomic<api::App*> app{s.app};
  auto table = std::make_shared<const models::Table>(ResolvedTable(Document(s.pg, table_id, s.statement, 1)));
  services::TableJob job(std::move(table), pool, Context(), app);
  s.counter->ExpectPrefix(DataPrefix(s, table_id));
  logger::SetLevel(level);
  bench::ResetPeakRss();
  const auto start = Clock::now();
  const double process_cpu_start = bench::ProcessCpuSeconds();
  const double cpu_start = ThreadCpuSeconds();
  job.Run();
  const double cpu = ThreadCpuSeconds() - cpu_start;
  const double returned = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = s.counter->RateSince(start, kRows, kDeliveryTimeout);
  WaitForCompression(s.log_dir, s.log_file);
  const double process_cpu = bench::ProcessCpuSeconds() - process_cpu_start;
  const double peak = bench::PeakRssMiB();
  logger::SetLevel(logger::WarnLevel);
  Settle(*s.counter);
  return {rate, returned, cpu, process_cpu, peak, s.counter->first_payload()};
}

Run RawRun(const Setup& s, bench::RawLoop& raw, const std::string& table_id) {
  const std::string prefix = DataPrefix(s, table_id);
  s.counter->ExpectPrefix(prefix);
  bench::ResetPeakRss();
  const auto start = Clock::now();
  const double process_cpu_start = bench::ProcessCpuSeconds();
  const double cpu_start = ThreadCpuSeconds();
  bench::RawRun run = OrExit(raw.Run(s.statement, prefix), "raw loop");
  const double cpu = ThreadCpuSeconds() - cpu_start;
  const double returned = std::chrono::duration<double>(Clock::now() - start).count();
  if (run.messages != kRows) std::fprintf(stderr, "raw loop published %zu of %zu rows\n", run.messages, kRows);
  const double rate = s.counter->RateSince(start, kRows, kDeliveryTimeout);
  const double process_cpu = bench::ProcessCpuSeconds() - process_cpu_start;
  const double peak = bench::PeakRssMiB();
  Settle(*s.counter);
  return {rate, returned, cpu, process_cpu, peak, run.first};
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> child = bench::RunScaleChild(argc, argv)) return *child;
  char dir_template[] = "/tmp/rowcast-e2e-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path log_dir = dir_template;
  logger::Config log;
  log.Level = logger::WarnLevel;
  log.Output = "file";
  log.OutputFile = (log_dir / "rowcast.log").string();
  log.RotationCount = 1;  // keeps the disk use of a long run small
  log.RotationSize = 16;
  logger::InitLogger(log);

  Setup s;
  s.log_dir = log_dir;
  s.log_file = log.OutputFile;
  const testing::TestServers servers = testing::TestServers::FromEnvironment();
  s.pg = servers.postgres();
  const bench::BrokerAddress broker = servers.mqtt();
  s.project = "rowcast-e2e-bench-" + std::to_string(::getpid());
  const std::string table = "e2e_readings_" + std::to_string(::getpid());
  s.statement = Statement(table);

  auto admin = OrExit(bench::PgConnection::Open(s.pg), "database");
  OrExit(admin->Exec(CreateTable(table)), "creating the table");
  auto counter = OrExit(bench::DeliveryCounter::Open(broker, "+/" + s.project + "/#"), "subscriber");
  s.counter = counter.get();

  host::Config settings;
  settings.Project = s.project;
  settings.MQ.Timeout = std::chrono::seconds(60);
  auto queue = OrExit(mq::NewMQ(bench::QueueConfigFor(broker)), "queue");
  host::Host host(std::move(settings), queue.mq, queue.close);
  s.app = &host;

  std::printf("memory before the runs: %.1f MiB resident, %.1f MiB peak\n", bench::RssMiB(), bench::PeakRssMiB());
  const double scheduled_rate = ScheduledRun(s);
  std::printf("memory after the scheduled run: %.1f MiB resident, %.1f MiB peak\n", bench::RssMiB(),
              bench::PeakRssMiB());

  // One pool for the measured runs, as one configuration keeps it across ticks.
  const models::Table resolved = ResolvedTable(Document(s.pg, "t", s.statement, 1));
  auto pool = OrExit(sources::Open(sources::SourceOf(resolved.DeviceConfig).source), "pool");
  auto raw = OrExit(bench::RawLoop::Open(s.pg, broker), "raw loop");

  std::vector<double> ours3, ours4, raws, ratio3, ratio4, returned3, returned4, raw_returned, cpu3, cpu4, raw_cpu;
  std::vector<double> process_cpu_4_to_3, process_cpu_raw_to_3;
  double driver_peak = 0, raw_peak = 0;
  std::string our_message, raw_message;
  for (int round = 0; round < kRounds; ++round) {
    const Run a = DriverRun(s, pool, logger::WarnLevel, fmt::format("r{}-ours3", round));
    const Run raw_a = RawRun(s, *raw, fmt::format("r{}-raw-3", round));
    const Run b = DriverRun(s, pool, logger::InfoLevel, fmt::format("r{}-ours4", round));
    const Run raw_b = RawRun(s, *raw, fmt::format("r{}-raw-4", round));
    ours3.push_back(a.delivered_per_s);
    ours4.push_back(b.delivered_per_s);
    raws.push_back(raw_a.delivered_per_s);
    raws.push_back(raw_b.delivered_per_s);
    ratio3.push_back(a.delivered_per_s / raw_a.delivered_per_s);
    ratio4.push_back(b.delivered_per_s / raw_b.delivered_per_s);
    returned3.push_back(a.returned_s);
    returned4.push_back(b.returned_s);
    raw_returned.push_back(raw_a.returned_s);
    raw_returned.push_back(raw_b.returned_s);
    cpu3.push_back(a.cpu_s);
    cpu4.push_back(b.cpu_s);
    raw_cpu.push_back(raw_a.cpu_s);
    raw_cpu.push_back(raw_b.cpu_s);
    process_cpu_4_to_3.push_back(b.process_cpu_s / a.process_cpu_s);
    process_cpu_raw_to_3.push_back(raw_a.process_cpu_s / a.process_cpu_s);
    driver_peak = std::max({driver_peak, a.peak_rss_mib, b.peak_rss_mib});
    raw_peak = std::max({raw_peak, raw_a.peak_rss_mib, raw_b.peak_rss_mib});
    std::printf("round %d: level 3 %.0f/s (peak %.1f MiB), raw %.0f/s (%.1f MiB), level 4 %.0f/s (%.1f MiB), "
                "raw %.0f/s (%.1f MiB); %.1f MiB resident after; process CPU level 3 %.3f s, level 4 %.3f s "
                "(%.2f), raw %.3f s\n",
                round, a.delivered_per_s, a.peak_rss_mib, raw_a.delivered_per_s, raw_a.peak_rss_mib,
                b.delivered_per_s, b.peak_rss_mib, raw_b.delivered_per_s, raw_b.peak_rss_mib, bench::RssMiB(),
                a.process_cpu_s, b.process_cpu_s, b.process_cpu_s / a.process_cpu_s, raw_a.process_cpu_s);
    std::fflush(stdout);
    our_message = a.first;
    raw_message = raw_a.first;
  }

  OrExit(admin->Exec("DROP TABLE " + table), "dropping the table");
  std::uintmax_t log_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
    if (entry.is_regular_file()) log_bytes += entry.file_size();
  }
  std::error_code ignored;
  std::filesystem::remove_all(log_dir, ignored);

  std::printf("table: %zu rows, %d devices x %d rows, %zu data point columns\n", kRows, kDevices, kRowsPerDevice,
              std::size(kColumns));
  std::printf("message (driver): %zu bytes, e.g. %s\n", our_message.size(), our_message.c_str());
  std::printf("message (raw loop): %zu bytes, e.g. %s\n", raw_message.size(), raw_message.c_str());
  std::printf("log file at the end: %.1f MiB (rotated files are compressed)\n", log_bytes / (1024.0 * 1024.0));
  // Where the time goes: when the run returned, before the last delivery.
  std::printf("driver_run_returned_level3: %.3f s\n", Median(returned3));
  std::printf("driver_run_returned_level4: %.3f s\n", Median(returned4));
  std::printf("raw_loop_returned: %.3f s\n", Median(raw_returned));
  // The same in CPU time of the running thread, per sample: what the machine's
  // load does not change.
  std::printf("driver_cpu_per_sample_level3: %.2f us\n", Median(cpu3) / kRows * 1e6);
  std::printf("driver_cpu_per_sample_level4: %.2f us\n", Median(cpu4) / kRows * 1e6);
  std::printf("raw_loop_cpu_per_sample: %.2f us\n", Median(raw_cpu) / kRows * 1e6);
  std::printf("scheduled_tick_samples_per_s: %.0f samples/s\n", scheduled_rate);
  std::printf("driver_samples_per_s_level3: %.0f samples/s\n", Median(ours3));
  std::printf("driver_samples_per_s_level4: %.0f samples/s\n", Median(ours4));
  std::printf("raw_samples_per_s: %.0f samples/s\n", Median(raws));
  std::printf("ratio_level3: %.2f (goal >= 0.8)\n", Median(ratio3));
  std::printf("ratio_level4: %.2f (goal >= 0.6)\n", Median(ratio4));
  // CPU of the whole process per sample (every thread, log compression
  // included), the same number of samples in each run.
  std::printf("cpu_ratio_level4_to_level3: %.2f (goal <= 1.3)\n", Median(process_cpu_4_to_3));
  std::printf("cpu_ratio_raw_to_level3: %.2f (goal >= 0.9)\n", Median(process_cpu_raw_to_3));
  // The process's peak resident set (VmHWM) over a run and its deliveries,
  // counted afresh for each run (ResetPeakRss); the highest over the rounds.
  std::printf("raw_loop_peak_rss: %.1f MiB\n", raw_peak);
  std::printf("rss_mb: %.1f MiB (goal <= 32)\n", driver_peak);
  bench::PrintScaleFigures(s.pg, host, *counter, s.project);
  return 0;
}
