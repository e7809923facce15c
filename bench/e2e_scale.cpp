#include "e2e_scale.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "cpu_time.h"
#include "or_exit.h"
#include "test_servers.h"
#include "sdk/entity/json.h"
#include "sdk/host/host.h"
#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "sqldriver/models/models.h"
#include "sqldriver/services/database_driver.h"
#include "sqldriver/services/jobs.h"
#include "sqldriver/sources/kinds.h"
#include "sqldriver/sources/resolve.h"

namespace rowcast::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 100000;
constexpr int kManyDevices = 100000;
constexpr int kFewDevices = 1000;
constexpr int kRounds = 3;
constexpr auto kDeliveryTimeout = std::chrono::seconds(300);

// The data point columns; every device has all five as tags.
constexpr const char* kColumns[] = {"current", "level", "pressure", "speed", "voltage"};

std::string DeviceId(int d) { return fmt::format("device-{:06d}", d); }

// The id column a table of `devices` devices is matched by: row g belongs to
// device g mod `devices`.
std::string IdColumn(int devices) { return fmt::format("id_{}", devices); }

// The readings: 100,000 rows, an id column for each device count, five
// numeric columns.
std::string CreateTable(const std::string& table) {
  return fmt::format(
      "SET client_min_messages = warning;"
      "DROP TABLE IF EXISTS {0};"
      "CREATE TABLE {0} ({1} varchar(16), {2} varchar(16), current float8, level int4, pressure float8,"
      " speed int4, voltage float8);"
      "INSERT INTO {0} SELECT 'device-' || lpad((g % {3})::text, 6, '0'), 'device-' || lpad((g % {4})::text, 6, '0'),"
      " (g % 1000) / 10.0, g % 77, (g % 5000) / 100.0, g % 3000, (g % 2400) / 10.0 FROM generate_series(0, {5}) g;",
      table, IdColumn(kManyDevices), IdColumn(kFewDevices), kManyDevices, kFewDevices, kRows - 1);
}

// The instance configuration the platform would send: one table of
// `devices` devices, its five tags, its PostgreSQL settings. The device list
// is written as text: a tree of it would be the child's largest allocation
// and hide the service's own.
std::string Document(const DatabaseAddress& pg, const std::string& table_id, const std::string& readings, int devices) {
  using Json = nlohmann::ordered_json;
  Json tags = Json::array();
  for (const char* c : kColumns) tags.push_back(Json::object({{"id", c}, {"columnName", c}}));
  std::string statement = "SELECT " + IdColumn(devices);
  for (const char* c : kColumns) statement += fmt::format(", {}", c);
  statement += " FROM " + readings;
  Json settings = Json::object({{"logicalUid", IdColumn(devices)},
                                {"driverName", "postgres"},
                                {"ip", pg.host},
                                {"port", pg.port},
                                {"username", pg.user},
                                {"password", pg.password},
                                {"dbName", pg.database},
                                {"sql", statement},
                                {"interval", 1}});
  Json table = Json::object({{"id", table_id}, {"device", Json::object({{"tags", tags}, {"settings", settings}})}});
  std::string text = Json::object({{"tables", Json::array({table})}}).dump();
  std::string list = R"(,"devices":[)";
  for (int d = 0; d < devices; ++d) list += fmt::format(R"({}{{"id":"{}"}})", d ? "," : "", DeviceId(d));
  list += ']';
  // Into the table object, before its closing brace and the list's and the document's.
  text.insert(text.size() - 3, list);
  return text;
}

std::string DataPrefix(const std::string& project, const std::string& table_id) {
  return "data/" + project + "/" + table_id + "/";
}

// The child: the service's start with an instance of `devices` devices and
// its first tick, logging at `level`; prints the peak resident set and ends.
int MemoryChild(int devices, logger::LogLevel level, const std::string& readings, const std::string& project) {
  char dir_template[] = "/tmp/rowcast-e2e-scale-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::filesystem::path log_dir = dir_template;
  logger::Config log;
  log.Level = level;
  log.Output = "file";
  log.OutputFile = (log_dir / "rowcast.log").string();
  log.RotationCount = 1;
  logger::InitLogger(log);

  const testing::TestServers servers = testing::TestServers::FromEnvironment();
  const DatabaseAddress pg = servers.postgres();
  const BrokerAddress broker = servers.mqtt();
  auto counter = OrExit(DeliveryCounter::Open(broker, "+/" + project + "/#"), "subscriber");
  host::Config settings;
  settings.Project = project;
  settings.MQ.Timeout = std::chrono::seconds(60);
  auto queue = OrExit(mq::NewMQ(QueueConfigFor(broker)), "queue");
  host::Host host(std::move(settings), queue.mq, queue.close);

  const std::string table_id = "scale";
  counter->ExpectPrefix(DataPrefix(project, table_id));
  {
    const std::string document = Document(pg, table_id, readings, devices);
    // What the session does with a Start before it hands the document on.
    host.config_cache().Fill(OrExit(entity::ParseInstance(document), "instance"));
    auto client = services::NewDatabaseDriver();
    OrExit(client->Start(Context(), host, document), "Start");
    const std::size_t delivered = counter->WaitFor(kRows, kDeliveryTimeout);
    if (delivered < kRows) std::fprintf(stderr, "scale child: %zu of %zu samples delivered\n", delivered, kRows);
    std::printf("%.3f\n", PeakRssMiB());
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
    // The client would wait for the next tick's run; nothing more is measured.
    std::_Exit(delivered < kRows ? 1 : 0);
  }
}

// The peak resident set, in MiB, of a fresh child with `devices` devices.
double ChildPeakMiB(int devices, logger::LogLevel level, const std::string& readings, const std::string& project) {
  testing::ChildProcess child({std::filesystem::read_symlink("/proc/self/exe").string(), std::string(kScaleChildOption),
                               std::to_string(devices), std::to_string(static_cast<int>(level)), readings, project},
                              {.err = testing::Output::kInherit});
  const std::optional<int> status = child.Wait(kDeliveryTimeout + std::chrono::minutes(1));
  double peak = 0;
  if (status != 0 || std::sscanf(child.out().c_str(), "%lf", &peak) != 1) {
    std::fprintf(stderr, "scale child with %d devices failed\n", devices);
    std::exit(1);
  }
  return peak;
}

std::shared_ptr<const models::Table> ResolvedTable(const std::string& document) {
  models::Config config = OrExit(models::DecodeConfig(document), "configuration");
  OrExit(sources::ResolveConfig(config), "resolving the configuration");
  return std::make_shared<const models::Table>(std::move(config.Tables.front()));
}

// Jiffies of all cores since boot, from /proc/stat: busy and in all.
struct CpuJiffies {
  double busy = 0;
  double total = 0;
};

CpuJiffies MachineJiffies() {
  CpuJiffies j;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  j.busy = user + nice + system + irq + softirq + steal;
  j.total = j.busy + idle + iowait;
  return j;
}

// A round's delivery rate, with how busy the machine's cores were meanwhile
// (the broker and the database share them) and how many cores this process used.
struct TablesRound {
  double rate;
  double machine_busy;
  double process_cores;
};

// Delivered samples per second of the jobs of `table_ids`, run together,
// one thread each.
TablesRound TablesAtOnce(const DatabaseAddress& pg, const std::string& readings, const std::shared_ptr<sql::Pool>& pool,
                    api::App& app, DeliveryCounter& counter, const std::string& prefix,
                    const std::vector<std::string>& table_ids) {
  const std::atomic<api::App*> handle{&app};
  std::vector<std::unique_ptr<services::TableJob>> jobs;
  for (const std::string& id : table_ids) {
    jobs.push_back(std::make_unique<services::TableJob>(ResolvedTable(Document(pg, id, readings, kFewDevices)), pool,
                                                        Context(), handle));
  }
  counter.ExpectPrefix(prefix);
  const CpuJiffies machine_start = MachineJiffies();
  const double process_start = ProcessCpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& job : jobs) threads.emplace_back([&job] { job->Run(); });
  for (std::thread& t : threads) t.join();
  const double rate = counter.RateSince(start, kRows * jobs.size(), kDeliveryTimeout);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuJiffies machine_end = MachineJiffies();
  return {rate, (machine_end.busy - machine_start.busy) / (machine_end.total - machine_start.total),
          (ProcessCpuSeconds() - process_start) / wall};
}

// The broker's ceiling for one connection: 200,000 messages of `payload`'s
// size published by libmosquitto alone (mqtt_raw_publish.h) under `prefix`,
// delivered per second to the same subscriber as the tables' samples.
double RawCeiling(const BrokerAddress& broker, DeliveryCounter& counter, const std::string& prefix,
                  const std::string& payload) {
  constexpr std::size_t kMessages = 200000;
  const std::vector<std::string> payloads(kMessages, payload);
  const std::string topic = prefix + "raw";
  counter.ExpectPrefix(topic);
  const auto start = Clock::now();
  OrExit(RawPublish(broker, topic, payloads), "raw publisher");
  return counter.RateSince(start, kMessages, kDeliveryTimeout);
}

// K tables due together against one, at log levels 3 and 4: each K's
// delivered rate over min(K × one table's rate, the broker's ceiling for one
// connection), measured in the same round.
void PrintKTablesFigures(const DatabaseAddress& pg, const std::string& readings, const std::shared_ptr<sql::Pool>& pool,
                         api::App& app, DeliveryCounter& counter, const std::string& project) {
  constexpr int kCounts[] = {1, 2, 4};
  constexpr logger::LogLevel kLevels[] = {logger::WarnLevel, logger::InfoLevel};
  const BrokerAddress broker = testing::TestServers::FromEnvironment().mqtt();
  // ratios[level][k]
  std::vector<double> ratios[2][std::size(kCounts)];
  bool saturated = false;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t l = 0; l < std::size(kLevels); ++l) {
      logger::SetLevel(kLevels[l]);
      double one = 0;
      std::vector<TablesRound> rounds;
      std::string payload;
      for (int k : kCounts) {
        const std::string base = fmt::format("k{}-l{}-k{}-", round, static_cast<int>(kLevels[l]), k);
        std::vector<std::string> ids;
        for (int t = 0; t < k; ++t) ids.push_back(base + std::to_string(t));
        // The tables' ids start with `base`: their topics, with the project's.
        rounds.push_back(TablesAtOnce(pg, readings, pool, app, counter, "data/" + project + "/" + base, ids));
        if (k == 1) {
          one = rounds.back().rate;
          payload = counter.first_payload();
        }
      }
      logger::SetLevel(logger::WarnLevel);
      const CpuJiffies machine_start = MachineJiffies();
      const double ceiling = RawCeiling(broker, counter, fmt::format("data/{}/k{}-l{}-", project, round, l), payload);
      const CpuJiffies machine_end = MachineJiffies();
      std::string line = fmt::format("k tables round {} level {}: raw ceiling {:.0f}/s (machine {:.0f}% busy)", round,
                                     static_cast<int>(kLevels[l]), ceiling,
                                     100 * (machine_end.busy - machine_start.busy) /
                                         (machine_end.total - machine_start.total));
      for (std::size_t i = 0; i < std::size(kCounts); ++i) {
        const TablesRound& r = rounds[i];
        ratios[l][i].push_back(r.rate / std::min(kCounts[i] * one, ceiling));
        saturated = saturated || (kCounts[i] > 1 && r.machine_busy > 0.9);
        line += fmt::format("; K={} {:.0f}/s (machine {:.0f}% busy, this process {:.2f} cores)", kCounts[i], r.rate,
                            r.machine_busy * 100, r.process_cores);
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  const unsigned cores = std::thread::hardware_concurrency();
  if (saturated) {
    std::printf("k tables: the machine (%u cores, shared) was over 90%% busy in a K > 1 round: there the tables "
                "compete for its cores, and the ratios below measure the machine rather than the publish path\n",
                cores);
  }
  for (std::size_t l = 0; l < std::size(kLevels); ++l) {
    for (std::size_t i = 1; i < std::size(kCounts); ++i) {
      std::printf("k_tables_ratio_level%d_k%d: %.2f (goal >= 0.9)\n", static_cast<int>(kLevels[l]), kCounts[i],
                  Median(ratios[l][i]));
    }
  }
}

}  // namespace

std::optional<int> RunScaleChild(int argc, char** argv) {
  if (argc != 6 || std::string_view(argv[1]) != kScaleChildOption) return std::nullopt;
  return MemoryChild(std::atoi(argv[2]), static_cast<logger::LogLevel>(std::atoi(argv[3])), argv[4], argv[5]);
}

void PrintScaleFigures(const DatabaseAddress& pg, api::App& app, DeliveryCounter& counter, const std::string& project) {
  const std::string readings = "e2e_scale_" + std::to_string(::getpid());
  auto admin = OrExit(PgConnection::Open(pg), "database");
  OrExit(admin->Exec(CreateTable(readings)), "creating the table");

  const double many = ChildPeakMiB(kManyDevices, logger::WarnLevel, readings, project);
  const double few = ChildPeakMiB(kFewDevices, logger::WarnLevel, readings, project);
  // At information level the start logs the whole configuration twice, as
  // received and as resolved (about 230 bytes per device), which the peak
  // then holds in several copies on its way to the log file.
  const double many_info = ChildPeakMiB(kManyDevices, logger::InfoLevel, readings, project);

  const std::shared_ptr<const models::Table> any = ResolvedTable(Document(pg, "t", readings, kFewDevices));
  auto pool = OrExit(sources::Open(sources::SourceOf(any->DeviceConfig).source), "pool");
  logger::SetLevel(logger::InfoLevel);  // the service's default
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    const std::string one = fmt::format("s{}-one", round);
    const TablesRound alone = TablesAtOnce(pg, readings, pool, app, counter, DataPrefix(project, one), {one});
    const std::string two = fmt::format("s{}-two-", round);
    const TablesRound together =
        TablesAtOnce(pg, readings, pool, app, counter, "data/" + project + "/" + two, {two + "a", two + "b"});
    std::printf(
        "scale round %d: one table %.0f/s (machine %.0f%% busy, this process %.2f cores), two tables %.0f/s "
        "(machine %.0f%% busy, this process %.2f cores)\n",
        round, alone.rate, alone.machine_busy * 100, alone.process_cores, together.rate, together.machine_busy * 100,
        together.process_cores);
    ratios.push_back(together.rate / alone.rate);
  }
  logger::SetLevel(logger::WarnLevel);
  PrintKTablesFigures(pg, readings, pool, app, counter, project);
  OrExit(admin->Exec("DROP TABLE " + readings), "dropping the table");

  std::printf("peak rss at log level 3: %.1f MiB with %d devices, %.1f MiB with %d; at level 4: %.1f MiB with %d\n",
              many, kManyDevices, few, kFewDevices, many_info, kManyDevices);
  std::printf("rss_mb_100k_devices: %.1f MiB (goal <= 32)\n", many);
  std::printf("bytes_per_device: %.0f bytes (goal <= 200)\n",
              (many - few) * 1024 * 1024 / (kManyDevices - kFewDevices));
  std::printf("two_tables_ratio: %.2f (goal >= 1.5)\n", Median(ratios));
}

}  // namespace rowcast::bench
