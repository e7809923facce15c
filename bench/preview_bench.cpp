// A preview of a very large result: the service reads every row but keeps
// five, so its memory stays flat, and it reads the rows about as fast as a
// plain pass over the same result through the SQL client in this process.
// Also: 64 previews sent at once all get their answer.
//
// The service runs in this process on a loopback port and is asked over real
// HTTP. Needs the PostgreSQL and MariaDB servers of scripts/services.sh
// (ROWCAST_TEST_PG, ROWCAST_TEST_MYSQL).
// Figures: "<figure>: <value> <unit> (goal ...)".
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sqldriver/preview/preview.h"
#include "sqldriver/sources/kinds.h"
#include "test_servers.h"

namespace {

using namespace rowcast;
using Clock = std::chrono::steady_clock;

constexpr long kRows = 1000000;
constexpr const char* kKey = "bench-key";

sql::Endpoint EndpointOf(const testing::DatabaseAddress& a) {
  return sql::Endpoint{.host = a.host, .port = a.port, .user = a.user, .password = a.password, .database = a.database};
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Starts a new peak-RSS (VmHWM) measurement at the current RSS.
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::string Statement(long rows) {
  return fmt::format("SELECT i, 'row ' || i AS label, i * 0.5 AS half FROM generate_series(1, {}) AS i", rows);
}

// The same rows from MariaDB's sequence tables.
std::string MysqlStatement(long rows) {
  return fmt::format("SELECT seq AS i, CONCAT('row ', seq) AS label, seq * 0.5 AS half FROM seq_1_to_{}", rows);
}

std::string Body(const char* kind, const sql::Endpoint& e, const std::string& statement) {
  return nlohmann::json{{"driverName", kind}, {"ip", e.host},         {"port", e.port},
                        {"username", e.user}, {"password", e.password}, {"dbName", e.database},
                        {"sql", statement}}
      .dump();
}

struct Run {
  double seconds = 0;
  long rss_growth_kib = 0;  // highest RSS during the run above the RSS before
};

Run PreviewOnce(int port, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  const long before = StatusKiB("VmRSS:");
  ResetPeakRss();
  const auto start = Clock::now();
  auto res = client.Post("/sqlFeed/preview", httplib::Headers{{"Authorization", kKey}}, body, "application/json");
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.rss_growth_kib = std::max(0L, StatusKiB("VmHWM:") - before);
  if (!res || res->status != 200) throw std::runtime_error("preview failed: " + (res ? res->body : std::string()));
  if (nlohmann::json::parse(res->body).size() != 5) throw std::runtime_error("not five rows: " + res->body);
  return r;
}

// The baseline: the same rows read through the SQL client, nothing kept.
double RawReadSeconds(const sql::Endpoint& e, long rows) {
  auto pool = sources::Open(sql::DataSource{"postgres", "bench", e});
  if (!pool) throw std::runtime_error(pool.error().text());
  const auto start = Clock::now();
  auto result = (*pool)->Query(Context(), Statement(rows));
  if (!result) throw std::runtime_error(result.error().text());
  long seen = 0;
  for (;;) {
    auto next = (*result)->Next();
    if (!next) throw std::runtime_error(next.error().text());
    if (!*next) break;
    seen += static_cast<long>((*result)->values().size());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result->reset();
  (void)(*pool)->Close();
  if (seen != rows * 3) throw std::runtime_error("short read");
  return seconds;
}

int ParallelAnswered(int port, const std::string& body, int clients) {
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(300, 0);
      auto res = client.Post("/sqlFeed/preview", httplib::Headers{{"Authorization", kKey}}, body, "application/json");
      if (res && res->status == 200) ++answered;
    });
  }
  for (std::thread& t : threads) t.join();
  return answered;
}

}  // namespace

int main() {
  try {
    const testing::TestServers servers = testing::TestServers::FromEnvironment();
    const sql::Endpoint pg = EndpointOf(servers.postgres());
    const sql::Endpoint mysql = EndpointOf(servers.mysql());
    preview::PreviewServer server(preview::PreviewOptions{"127.0.0.1:0", kKey, {}, 64});
    auto port = server.Bind();
    if (!port) throw std::runtime_error(port.error().text());
    std::thread serving([&] { (void)server.Serve(); });

    const auto body = [&](long rows) { return Body("postgres", pg, Statement(rows)); };
    // Warm up: first connections, first worker threads, allocator arenas.
    PreviewOnce(*port, body(10000));
    PreviewOnce(*port, Body("mysql", mysql, MysqlStatement(10000)));
    const double raw = RawReadSeconds(pg, kRows);
    const Run big = PreviewOnce(*port, body(kRows));
    const Run big_mysql = PreviewOnce(*port, Body("mysql", mysql, MysqlStatement(kRows)));
    const int answered = ParallelAnswered(*port, body(1000), 64);

    server.Stop();
    serving.join();

    std::printf("rows: %ld\n", kRows);
    std::printf("raw_read_seconds: %.3f s\n", raw);
    std::printf("preview_seconds: %.3f s\n", big.seconds);
    std::printf("mysql_preview_seconds: %.3f s\n", big_mysql.seconds);
    std::printf("rss_growth_mb: %.1f MB (goal <= 16)\n",
                static_cast<double>(std::max(big.rss_growth_kib, big_mysql.rss_growth_kib)) / 1024.0);
    std::printf("preview_speed_vs_raw_read: %.2f ratio (goal >= 0.5)\n", raw / big.seconds);
    std::printf("parallel_previews_answered: %d of 64 (goal >= 64)\n", answered);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "preview_bench: %s\n", e.what());
    return 1;
  }
}
