// The soak: the service as the demo runs it, for a long time at about
// 10,000 samples/s, watched from outside for leaks and lost samples.
//
//   build/bench/soak_bench [SECONDS]   (default 60; needs the test broker)
//
// The real build/rowcast is started by build/tools/platform-sim with a Start
// configuration of one table that reads a SQLite database: 10,000 pumps, one
// row each (two data points, demo.sql's noisy readings), every second. The
// service publishes on the test broker (ROWCAST_TEST_MQTT) at QoS 1, where
// a subscriber at QoS 1 counts every message, so nothing is lost by design.
//
// After a warm-up of 30 s the service's resident set, open descriptors and
// threads are read from /proc/<pid> (the least of each over one tick); again
// halfway through the SECONDS that follow, and at their end. The resident
// set is judged on the second half: allocator arenas and caches keep growing
// for several minutes after the start (an hour's run showed +19 % in the
// first 8 minutes, then not a byte more), while a leak grows in both halves. Then the table is emptied, so that no run can start
// reading after the count is taken: the rows the job read (its metrics page)
// are the samples offered, since every row is one device's sample. The subscriber then gets up to 60 s
// to receive them. A progress line is printed every minute; the last lines
// are the figures, "<figure>: <value> <unit> (goal ...)".
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "metrics_page.h"
#include "mqtt_raw_publish.h"
#include "test_servers.h"
#include "or_exit.h"
#include "ports.h"
#include "process_figures.h"
#include "session_sim.h"
#include "temp_dir.h"

namespace {

using namespace rowcast;
using namespace std::chrono_literals;
using bench::OrExit;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kPumps = 10000;  // rows, and samples, per tick
constexpr auto kWarmUp = 30s;
constexpr const char* kTable = "pumps";

Status Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error != nullptr ? error : "";
  sqlite3_free(error);
  if (rc != SQLITE_OK) return Fail(why);
  return {};
}

// Runs `sql` on the database file; a run of the service under way holds its
// read lock, which is waited for.
Status ExecOn(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return Fail("cannot open " + file.string());
  }
  sqlite3_busy_timeout(db, 30000);
  Status s = Exec(db, sql);
  sqlite3_close(db);
  return s;
}

// The demo's pumps (examples/demo.sql), kPumps of them: a base table and a
// view that adds random noise, so that every tick reads new values.
std::string PlantSql() {
  return "CREATE TABLE pump (deviceId TEXT PRIMARY KEY, base_flow REAL, base_pressure REAL);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kPumps) + ")"
         "  INSERT INTO pump SELECT 'pump-' || i, 10 + i % 7, 2 + i % 3 FROM n;"
         "CREATE VIEW pumps AS SELECT deviceId,"
         "  round(base_flow + (abs(random()) % 200) / 100.0 - 1.0, 2) AS flow,"
         "  round(base_pressure + (abs(random()) % 40) / 100.0 - 0.2, 2) AS pressure FROM pump;";
}

// The Start configuration: one table of kPumps devices read every second.
nlohmann::json Instance(const fs::path& db) {
  nlohmann::json devices = nlohmann::json::array();
  for (int i = 1; i <= kPumps; ++i) devices.push_back({{"id", "pump-" + std::to_string(i)}});
  return {{"id", "soak"},
          {"driverType", "sqlfeed"},
          {"device", {{"settings", {{"driverName", "sqlite3"}, {"filepath", db.string()},
                                    {"logicalUid", "deviceId"}, {"interval", 1}}}}},
          {"tables", {{{"id", kTable},
                       {"device", {{"tags", {{{"id", "flow"}, {"name", "flow"}, {"columnName", "flow"}},
                                             {{"id", "pressure"}, {"name", "pressure"}, {"columnName", "pressure"}}}},
                                   {"settings", {{"sql", "SELECT deviceId, flow, pressure FROM pumps"}}}}},
                       {"devices", devices}}}}};
}

// Host settings: the platform-sim, the broker at QoS 1, warnings only in a
// log file (an hour of information lines would be the disk's, not the
// service's), the metrics page on `metrics_port`.
void WriteSettings(const fs::path& file, const std::string& project, int platform_port,
                   const bench::BrokerAddress& broker, int metrics_port) {
  std::ofstream(file) << "serviceId: soak\nproject: " << project << "\ndriver: {id: sqlfeed, name: soak}\n"
                      << "driverGrpc: {host: 127.0.0.1, port: " << platform_port << "}\n"
                      << "log: {level: 3, format: json, output: file, outputFile: "
                      << (file.parent_path() / "service.log") << "}\n"
                      << "mq: {mqtt: {host: " << broker.host << ", port: " << broker.port
                      << ", qos: 1, password: " << nlohmann::json(broker.password).dump() << "}}\n"
                      << "preview: {address: \"127.0.0.1:0\"}\n"
                      << "metrics: {address: \"127.0.0.1:" << metrics_port << "\"}\n";
}

std::string Scrape(int metrics_port) {
  httplib::Client client("127.0.0.1", metrics_port);
  auto page = client.Get("/metrics");
  return page && page->status == 200 ? page->body : "";
}

double TableFigure(const std::string& page, const std::string& name) {
  return testing::SampleValue(page, name + "{table=\"" + kTable + "\"}");
}

// Sleeps for `span`, keeping the service's output pipes drained (a full pipe
// would stop it) and printing a progress line every minute. Ends the
// benchmark when the service ends: nothing it did can be counted then.
void Watch(testing::ChildProcess& service, bench::DeliveryCounter& counter, Clock::duration span) {
  const auto start = Clock::now();
  auto next_line = start + 60s;
  while (Clock::now() - start < span) {
    std::this_thread::sleep_for(1s);
    if (std::optional<int> status = service.Wait(0ms)) {
      std::fprintf(stderr, "the service ended with status %d:\n%s%s\n", *status, service.out().c_str(),
                   service.err().c_str());
      std::exit(1);
    }
    service.out(), service.err();
    if (Clock::now() >= next_line) {
      next_line += 60s;
      std::printf("  %4.0f s: %zu delivered, rss %.1f MiB\n",
                  std::chrono::duration<double>(Clock::now() - start).count(), counter.WaitFor(0, 0ms),
                  testing::ReadProcessFigures(service.pid()).rss_mib);
      std::fflush(stdout);
    }
  }
}

double ChangePct(double from, double to) { return from > 0 ? (to - from) / from * 100 : 0; }

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
    return 2;
  }
  // platform-sim and rowcast are found in the build directory (BuildDir).
  ::setenv("ROWCAST_BUILD_DIR", ROWCAST_BUILD_DIR, /*overwrite=*/0);
  const bench::BrokerAddress broker = testing::TestServers::FromEnvironment().mqtt();
  const std::string project = "rowcast-soak-" + std::to_string(::getpid());

  testing::TempDir dir;
  const fs::path db = dir / "plant.db";
  OrExit(ExecOn(db, PlantSql()), "creating the database");
  std::ofstream(dir / "instance.json") << Instance(db).dump();
  auto counter = OrExit(bench::DeliveryCounter::Open(broker, "data/" + project + "/#", /*qos=*/1), "subscriber");
  counter->ExpectPrefix("data/" + project + "/");

  testing::PlatformSim sim({"--start-config", dir / "instance.json"});
  const int metrics_port = testing::FreeLoopbackPort();
  WriteSettings(dir / "config.yaml", project, sim.port(), broker, metrics_port);
  testing::ChildProcess service({testing::BuildDir() + "/rowcast", "--config", dir.path().string()});
  std::printf("soak: %d samples every second for %ld s after a %ld s warm-up; service pid %d\n", kPumps, seconds,
              static_cast<long>(kWarmUp.count()), service.pid());
  std::fflush(stdout);

  Watch(service, *counter, kWarmUp);
  // The metrics listener's first request is part of the warm-up.
  const auto measured_from = Clock::now();
  const double read_at_start = TableFigure(Scrape(metrics_port), "rowcast_table_rows_read_total");
  if (read_at_start < 1) {
    std::fprintf(stderr, "the table job has not run after the warm-up; see %s\n", (dir / "service.log").c_str());
    return 1;
  }
  const testing::ProcessFigures start = testing::LeastProcessFigures(service.pid());
  const auto half = std::chrono::seconds(seconds) / 2;
  Watch(service, *counter, half);
  const testing::ProcessFigures middle = testing::LeastProcessFigures(service.pid());
  Watch(service, *counter, std::chrono::seconds(seconds) - half);
  const double read_at_end = TableFigure(Scrape(metrics_port), "rowcast_table_rows_read_total");
  const double measured_s = std::chrono::duration<double>(Clock::now() - measured_from).count();
  const testing::ProcessFigures end = testing::LeastProcessFigures(service.pid());

  OrExit(ExecOn(db, "DELETE FROM pump;"), "emptying the table");
  const std::string page = Scrape(metrics_port);
  if (page.empty()) {
    std::fprintf(stderr, "the metrics page did not answer\n");
    return 1;
  }
  const auto offered = static_cast<std::size_t>(TableFigure(page, "rowcast_table_rows_read_total"));
  const std::size_t delivered = counter->WaitFor(offered, 60s);
  service.Signal(SIGTERM);
  const std::optional<int> status = service.Wait(30s);

  std::printf("rss_start: %.1f MiB\nrss_middle: %.1f MiB\nrss_end: %.1f MiB\n", start.rss_mib, middle.rss_mib,
              end.rss_mib);
  std::printf("fds_start: %ld\nfds_end: %ld\n", start.fds, end.fds);
  std::printf("threads_start: %ld\nthreads_end: %ld\n", start.threads, end.threads);
  std::printf("ticks_run: %zu\nticks_skipped: %.0f\nruns_failed: %.0f\n", offered / kPumps,
              TableFigure(page, "rowcast_table_skipped_ticks_total"),
              TableFigure(page, "rowcast_table_failed_runs_total"));
  std::printf("samples_offered: %zu\nsamples_delivered: %zu\n", offered, delivered);
  std::printf("service_exit_status: %d (goal == 0)\n", status.value_or(-1));
  // A second Start restarts the jobs, and their counters with them.
  std::printf("starts: %zu (goal == 1)\n", sim.Matching([](const testing::Json& e) {
                return e.value("event", "") == "reply" && e.value("stream", "") == "StartStream";
              }).size());
  std::printf("sample_rate: %.0f samples/s (goal about %d)\n", (read_at_end - read_at_start) / measured_s, kPumps);
  std::printf("rss_change_pct: %+.1f %% over the second half (goal within ±5)\n",
              ChangePct(middle.rss_mib, end.rss_mib));
  std::printf("fds_change: %ld (goal == 0)\n", end.fds - start.fds);
  std::printf("threads_change: %ld (goal == 0)\n", end.threads - start.threads);
  std::printf("samples_lost: %zu (goal == 0)\n", offered > delivered ? offered - delivered : 0);
  return 0;
}
