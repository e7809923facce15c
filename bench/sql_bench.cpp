// Reading large results through the SQL client: memory stays flat however
// large the result (rows stream), and the rate of rows keeps up with the
// plain C client reading the same result in the same process.
//
// Needs the servers of scripts/services.sh (ROWCAST_TEST_MYSQL, ROWCAST_TEST_PG).
// Figures: "<figure>: <value> <unit> (goal ...)".
#include <errmsg.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "sqldriver/sql/backends.h"
#include "sqldriver/sql/sql.h"
#include "test_servers.h"

namespace {

using namespace rowcast;
using Clock = std::chrono::steady_clock;

// Goes into both statements and into the result size that Report works out, so the three stay in
// step.
constexpr long kRows = 1000000;
constexpr int kPad = 100;

sql::Endpoint EndpointOf(const testing::DatabaseAddress& a) {
  return sql::Endpoint{.host = a.host, .port = a.port, .user = a.user, .password = a.password, .database = a.database};
}

// Resident set of this process, or 0 when the line isn't found. From a line such as "VmRSS:
// 12345 kB", substr(6) drops the label, and stol skips the blanks and stops before the unit,
// giving 12345.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The raw readers leave rss_growth_kib at 0; only the pool's growth is reported.
struct Reading {
  long rows = 0;
  double seconds = 0;
  long rss_growth_kib = 0;  // highest RSS while reading, above the RSS before
};

// The clock starts before the query is sent, as in the raw readers, so both sides include the
// server's time to the first row. A failure throws and ends the benchmark.
Reading ReadThroughPool(sql::Pool& pool, const std::string& statement) {
  Reading r;
  long before = RssKiB(), peak = before;
  auto start = Clock::now();
  auto rows = pool.Query(Context(), statement);
  if (!rows) throw std::runtime_error(rows.error().text());
  for (;;) {
    // Next has three outcomes: an error, false at the end of the result, or true for a row.
    auto more = (*rows)->Next();
    if (!more) throw std::runtime_error(more.error().text());
    if (!*more) break;
    // Reading /proc for each row would distort the rate; every 50000 rows makes 20 samples over a
    // million.
    if (++r.rows % 50000 == 0) peak = std::max(peak, RssKiB());
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // One last sample catches growth since the previous one. The peak starts at the value before, so
  // the growth is never negative.
  r.rss_growth_kib = std::max(peak, RssKiB()) - before;
  return r;
}

Reading ReadRawMysql(const sql::Endpoint& e, const std::string& statement) {
  Reading r;
  MYSQL* m = mysql_init(nullptr);
  // Forces TCP, because the client library would otherwise use a Unix socket for the host
  // "localhost".
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, e.host.c_str(), e.user.c_str(), e.password.c_str(), e.database.c_str(),
                          static_cast<unsigned>(e.port), nullptr, 0)) {
    throw std::runtime_error(mysql_error(m));
  }
  // Connecting stays outside the timed part, as the pool has also been warmed up before its
  // measured read.
  auto start = Clock::now();
  mysql_real_query(m, statement.data(), statement.size());
  // Fetches rows from the server as they are asked for; mysql_store_result would hold the whole
  // result in memory first.
  MYSQL_RES* res = mysql_use_result(m);
  while (mysql_fetch_row(res)) ++r.rows;
  mysql_free_result(res);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mysql_close(m);
  return r;
}

Reading ReadRawPostgres(const sql::Endpoint& e, const std::string& statement) {
  Reading r;
  std::string port = std::to_string(e.port);
  // Keys and values are matched by position, and the null entry ends both lists.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {e.host.c_str(), port.c_str(), e.user.c_str(), e.password.c_str(), e.database.c_str(),
                          "disable", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  auto start = Clock::now();
  PQsendQuery(c, statement.c_str());
  // Must come straight after PQsendQuery and before the first PQgetResult, or libpq gathers the
  // whole result in memory.
  PQsetSingleRowMode(c);
  // Each row comes as its own result, followed by an empty one with another status that isn't
  // counted. Reading goes on until null, which marks the end of the command.
  while (PGresult* res = PQgetResult(c)) {
    if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) ++r.rows;
    PQclear(res);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  PQfinish(c);
  return r;
}

void Report(const char* name, const Reading& ours, const Reading& raw) {
  // An estimate of kPad + 16 bytes a row: 116 bytes times 1,000,000 rows is about 110.6 MiB, so
  // the 0.05 goal allows about 5.5 MiB of growth.
  double result_mib = static_cast<double>(kRows) * (kPad + 16) / (1024.0 * 1024.0);
  double growth_mib = static_cast<double>(ours.rss_growth_kib) / 1024.0;
  std::printf("%s_rows_per_s: %.0f rows/s (raw client %.0f rows/s)\n", name, ours.rows / ours.seconds,
              raw.rows / raw.seconds);
  std::printf("%s_rate_vs_raw_client: %.2f (goal >= 0.5)\n", name,
              (ours.rows / ours.seconds) / (raw.rows / raw.seconds));
  std::printf("%s_rss_growth_vs_result_size: %.4f (%.1f MiB for %.0f MiB of rows) (goal <= 0.05)\n", name,
              growth_mib / result_mib, growth_mib, result_mib);
}

}  // namespace

int main() {
  try {
    const testing::TestServers servers = testing::TestServers::FromEnvironment();
    sql::Endpoint my = EndpointOf(servers.mysql());
    // The seq_1_to_N table is generated by MariaDB's Sequence engine, so no data has to be loaded.
    // The exponent in 1.5e0 makes the column a double rather than a decimal.
    std::string my_sql = fmt::format("SELECT seq, 1.5e0 AS d, REPEAT('x', {}) AS pad FROM seq_1_to_{}", kPad, kRows);
    auto my_pool = *sql::OpenMysql(sql::DataSource{"mysql", "bench", my}, {});
    ReadThroughPool(*my_pool, "SELECT 1");  // warm-up: connection and library set-up
    Reading raw = ReadRawMysql(my, my_sql);
    // The pool reads only after the raw reading has finished, so the two never compete for the
    // server.
    Report("mysql", ReadThroughPool(*my_pool, my_sql), raw);

    sql::Endpoint pg = EndpointOf(servers.postgres());
    // The cast is needed because PostgreSQL takes a bare 1.5 as numeric; with it the column is a
    // double, as in the MySQL statement.
    std::string pg_sql =
        fmt::format("SELECT g, 1.5::float8 AS d, repeat('x', {}) AS pad FROM generate_series(1, {}) g", kPad, kRows);
    auto pg_pool = *sql::OpenPostgres(sql::DataSource{"postgres", "bench", pg}, {});
    ReadThroughPool(*pg_pool, "SELECT 1");
    Reading pg_raw = ReadRawPostgres(pg, pg_sql);
    Report("postgres", ReadThroughPool(*pg_pool, pg_sql), pg_raw);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
