// Catching up a history table: the service binary reads the same 1,000,000
// PostgreSQL rows once as a history table (an `incremental` block, batch after
// batch of 10,000 after its cursor) and once as a snapshot table (the
// statement as it stands, one tick), and publishes every row as one sample on
// the test broker.
//
//   build/bench/history_bench [ROWS]   (default 1000000; needs ROWCAST_TEST_PG and ROWCAST_TEST_MQTT)
//
// Each run is a standalone service (--instance) whose first tick comes a
// second after the start; the figures are read as soon as the metrics page
// counts that run (polled every 50 ms, so a next tick has barely begun).
// Watched from outside: the CPU time of the service process (utime + stime of
// /proc/<pid>/stat, start-up included, the same in both) and its peak
// resident set (VmHWM). The figures, "<figure>: <value> <unit> (goal ...)":
// rows published per CPU-second in each mode, their ratio (goal >= 0.8), and
// the history table's peak resident set above the snapshot's, against a
// batch's worth of messages (batch x the mean message size).
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "metrics_page.h"
#include "mqtt_raw_publish.h"
#include "ports.h"
#include "temp_dir.h"
#include "test_servers.h"

namespace {

using namespace rowcast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 10000;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

void Exec(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Die(sql + ": " + error);
}

PGconn* Connect(const testing::DatabaseAddress& pg) {
  const std::string port = std::to_string(pg.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {pg.host.c_str(), port.c_str(), pg.user.c_str(), pg.password.c_str(), pg.database.c_str(),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) Die(std::string("postgres: ") + PQerrorMessage(conn));
  return conn;
}

// CPU seconds (user + system) of process `pid` so far.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident set of process `pid`, in MiB.
double PeakRssMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Figures {
  double cpu_s = 0;
  double peak_rss_mib = 0;
  double seconds = 0;
  std::size_t delivered = 0;
  std::size_t payload_bytes = 0;
};

double Figure(int port, const std::string& series) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10s);
  auto page = client.Get("/metrics");
  if (!page || page->status != 200) return -1;
  return testing::SampleValue(page->body, series);
}

// One service run reading `table` with `incremental` (null: a snapshot table).
Figures Run(const std::string& name, const std::string& table, long rows, const nlohmann::json& incremental) {
  const testing::DatabaseAddress pg = testing::TestServers::FromEnvironment().postgres();
  const testing::BrokerAddress broker = testing::TestServers::FromEnvironment().mqtt();
  const std::string project = "rowcast-history-bench-" + name + "-" + std::to_string(::getpid());
  testing::TempDir dir;
  const int metrics_port = testing::FreeLoopbackPort();
  std::ofstream(dir / "config.yaml")
      << "serviceId: bench\nproject: " << project << "\ndriver: {id: sqlfeed, name: bench}\n"
      << "log: {level: 3, format: json, output: file, outputFile: " << (dir / "service.log") << "}\n"
      << "mq: {mqtt: {host: " << broker.host << ", port: " << broker.port << ", qos: 0, password: "
      << nlohmann::json(broker.password).dump() << "}}\n"
      << "preview: {address: \"127.0.0.1:0\"}\n"
      << "metrics: {address: \"127.0.0.1:" << metrics_port << "\"}\n"
      << "state: {dir: " << (dir / "state") << "}\n";
  nlohmann::json settings = {{"sql", "SELECT 'd0' AS dev, ts, id, v FROM " + table}};
  if (!incremental.is_null()) settings["incremental"] = incremental;
  const nlohmann::json instance = {
      {"id", "bench"},
      {"device",
       {{"settings",
         {{"driverName", "postgres"}, {"ip", pg.host}, {"port", pg.port}, {"username", pg.user},
          {"password", pg.password}, {"dbName", pg.database}, {"logicalUid", "dev"}, {"interval", 1}}}}},
      {"tables",
       {{{"id", "t"},
         {"device", {{"tags", {{{"id", "v"}, {"name", "v"}, {"columnName", "v"}}}}, {"settings", settings}}},
         {"devices", {{{"id", "d0"}}}}}}}};
  std::ofstream(dir / "instance.json") << instance.dump();

  auto counter = bench::DeliveryCounter::Open(broker, "data/" + project + "/#", /*qos=*/0);
  if (!counter) Die("subscriber: " + counter.error().text());
  (*counter)->ExpectPrefix("data/" + project + "/");
  const auto started = Clock::now();
  testing::ChildProcess service(
      {testing::BuildDir() + "/rowcast", "--config", dir.path().string(), "--instance", dir / "instance.json"},
      testing::ChildOptions{.out = testing::Output::kDiscard, .err = testing::Output::kDiscard});
  const std::string runs = "rowcast_table_runs_total{table=\"t\"}";
  for (const auto until = Clock::now() + 30min; Figure(metrics_port, runs) < 1;) {
    if (Clock::now() > until) Die(name + ": the run did not end; see " + (dir / "service.log"));
    std::this_thread::sleep_for(50ms);
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  f.cpu_s = CpuSeconds(service.pid());
  f.peak_rss_mib = PeakRssMiB(service.pid());
  const double read = Figure(metrics_port, "rowcast_table_rows_read_total{table=\"t\"}");
  if (read != static_cast<double>(rows)) Die(name + ": read " + std::to_string(read) + " rows");
  f.delivered = (*counter)->WaitFor(static_cast<std::size_t>(rows), 60s);
  f.payload_bytes = (*counter)->first_payload().size();
  service.Stop(SIGTERM);
  std::printf("%s: %ld rows in %.1f s, %.2f CPU-s, peak RSS %.1f MiB, %zu delivered\n", name.c_str(), rows,
              f.seconds, f.cpu_s, f.peak_rss_mib, f.delivered);
  std::fflush(stdout);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
  if (rows <= 0) {
    std::fprintf(stderr, "usage: %s [ROWS]\n", argv[0]);
    return 2;
  }
  ::setenv("ROWCAST_BUILD_DIR", ROWCAST_BUILD_DIR, /*overwrite=*/0);
  PGconn* conn = Connect(testing::TestServers::FromEnvironment().postgres());
  const std::string table = "history_bench_" + std::to_string(::getpid());
  Exec(conn, "CREATE TABLE " + table + " (ts TIMESTAMP(6) NOT NULL, id BIGINT NOT NULL, v DOUBLE PRECISION)");
  Exec(conn, "INSERT INTO " + table +
                 " SELECT TIMESTAMP '2024-01-01' + i * interval '1 millisecond', i, i * 0.5 FROM generate_series(1, " +
                 std::to_string(rows) + ") AS i");
  Exec(conn, "CREATE INDEX ON " + table + " (ts, id)");
  Exec(conn, "ANALYZE " + table);

  const Figures snapshot = Run("snapshot", table, rows, nullptr);
  const Figures history = Run("history", table, rows, {{"columns", {"ts", "id"}}, {"batch", kBatch}});
  Exec(conn, "DROP TABLE " + table);
  PQfinish(conn);

  const double snapshot_rate = static_cast<double>(rows) / snapshot.cpu_s;
  const double history_rate = static_cast<double>(rows) / history.cpu_s;
  const double batch_mib = static_cast<double>(kBatch) * static_cast<double>(history.payload_bytes) / (1024.0 * 1024.0);
  std::printf("snapshot_rows_per_cpu_s: %.0f rows/CPU-s\n", snapshot_rate);
  std::printf("history_rows_per_cpu_s: %.0f rows/CPU-s\n", history_rate);
  std::printf("history_to_snapshot_rows_per_cpu_s: %.2f (goal >= 0.8)\n", history_rate / snapshot_rate);
  std::printf("snapshot_peak_rss: %.1f MiB\n", snapshot.peak_rss_mib);
  std::printf("history_peak_rss: %.1f MiB\n", history.peak_rss_mib);
  std::printf("history_rss_above_snapshot: %.1f MiB (goal <= %.1f, a batch of %d messages of %zu bytes)\n",
              history.peak_rss_mib - snapshot.peak_rss_mib, batch_mib, kBatch, history.payload_bytes);
  std::printf("history_rows_delivered: %zu (goal == %ld)\n", history.delivered, rows);
  return 0;
}
