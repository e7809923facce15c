// A PostgreSQL server of the test's own killed, frozen or cut off while a
// table job reads it every second: the run under way fails or waits, the
// ticks meanwhile fail or are skipped with a warning, the service holds no
// more threads or descriptors for them, and it reads again once the server
// is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>

#include "netns_link.h"
#include "private_servers.h"
#include "process_figures.h"
#include "service_run.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;
// Every row of the table; the first run pauses for ten seconds at the start
// of the statement, in which the test breaks the server, later ones read at
// once.
constexpr const char* kPausedRows =
    "SELECT dev, seq FROM big, (SELECT pg_sleep(CASE WHEN nextval('runs') = 1 THEN 10 ELSE 0 END)) AS pause";
constexpr const char* kStillRunning = "上一次采集尚未结束,跳过本次采集";

class DatabaseFault : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_.Psql("CREATE TABLE big AS SELECT 'd' || (i % 1000) AS dev, i AS seq FROM generate_series(1, " +
                  std::to_string(kRows) + ") AS i; CREATE SEQUENCE runs");
  }

  // The service reading `sql` every second from the private server, at
  // `host`:`port` when given (a path to it).
  void StartService(const std::string& sql, std::string host = "", int port = 0) {
    const DatabaseAddress db = servers_.servers().postgres();
    if (host.empty()) host = db.host, port = db.port;
    const BrokerAddress address = servers_.servers().mqtt();
    mq::MQTTConfig broker;
    broker.Host = address.host;
    broker.Port = address.port;
    broker.Password = address.password;
    const nlohmann::json source = {{"driverName", "postgres"}, {"ip", host},           {"port", port},
                                   {"username", db.user},      {"password", db.password}, {"dbName", db.database}};
    run_ = std::make_unique<ServiceRun>(dir_.path(), OneTableInstance(source, sql, 1000, 1), broker, 0,
                                        dir_ / "service.log");
  }

  double Figure(const char* name) { return run_->TableFigure(name); }

  // Waits until the server is working on a run's statement (it sleeps at
  // its start), so that what the test does to the server meets a run under way.
  void AwaitStatementAtServer() {
    const auto working = [&] {
      return servers_.Psql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                           "AND query LIKE '%pg_sleep%' AND pid <> pg_backend_pid()") != "0\n";
    };
    ASSERT_TRUE(run_->Await(working, 60s)) << run_->Log();
  }

  // Waits until the counter `name` has reached `n`.
  void AwaitFigure(const char* name, double n, std::chrono::seconds timeout = 180s) {
    ASSERT_TRUE(run_->Await([&] { return Figure(name) >= n; }, timeout))
        << name << " stayed at " << Figure(name) << "\n" << run_->Log();
  }

  // Waits until the `n`th run has begun (its statement is logged).
  void AwaitRunBegun(std::size_t n) {
    ASSERT_TRUE(run_->Await([&] { return run_->CountInLog("执行sql=") >= n; }, 120s)) << run_->Log();
  }

  // The service's threads and descriptors after `more` further ticks
  // counted by `name` are no more than after the first `from`: nothing piles
  // up per tick while the server is away. Its resident set may move by a
  // few megabytes, not by a tick's worth each time.
  void ExpectNothingPilesUp(const char* name, double from, double more) {
    AwaitFigure(name, from);
    const ProcessFigures before = LeastProcessFigures(run_->process().pid());
    AwaitFigure(name, from + more);
    const ProcessFigures after = LeastProcessFigures(run_->process().pid());
    std::printf("faults:   over %.0f ticks: threads %ld -> %ld, fds %ld -> %ld, rss %.1f -> %.1f MiB\n", more,
                before.threads, after.threads, before.fds, after.fds, before.rss_mib, after.rss_mib);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.fds, before.fds);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer holds freed memory back in quarantine: there the
    // resident set grows with any work and tells nothing.
    EXPECT_LT(after.rss_mib, before.rss_mib + 8);
#endif
  }

  PrivateServers servers_{{"mqtt", "postgres"}};
  TempDir dir_;
  std::unique_ptr<ServiceRun> run_;
};

TEST_F(DatabaseFault, KilledDuringAResultFailsTheRunAndTheJobReadsAgainWhenItIsBack) {
  StartService(kPausedRows);
  AwaitRunBegun(1);
  AwaitStatementAtServer();
  servers_.Kill("postgres", SIGKILL);
  AwaitFigure("rowcast_table_failed_runs_total", 1);
  ExpectNothingPilesUp("rowcast_table_failed_runs_total", 3, 5);
  const double failed = Figure("rowcast_table_failed_runs_total");
  EXPECT_EQ(Figure("rowcast_table_rows_read_total"), 0);

  servers_.Restart("postgres");
  AwaitFigure("rowcast_table_rows_read_total", kRows);
  std::printf("faults: database killed: %.0f runs failed while it was away, then %.0f rows read "
              "(a result is %d rows)\n",
              failed, Figure("rowcast_table_rows_read_total"), kRows);
}

TEST_F(DatabaseFault, FrozenTheRunWaitsLaterTicksAreSkippedWithAWarningAndItReadsAgainWhenThawed) {
  StartService(kPausedRows);
  AwaitRunBegun(1);
  AwaitStatementAtServer();
  // Frozen for about ten ticks: the service sets no statement timeout, so a
  // frozen server is waited for however long; thirty seconds would show
  // the same.
  const auto frozen_at = Clock::now();
  servers_.Signal("postgres", SIGSTOP);
  ExpectNothingPilesUp("rowcast_table_skipped_ticks_total", 2, 6);
  const double skipped = Figure("rowcast_table_skipped_ticks_total");
  EXPECT_EQ(Figure("rowcast_table_runs_total"), 0);
  EXPECT_GE(run_->CountInLog(kStillRunning), 1u) << run_->Log();
  servers_.Signal("postgres", SIGCONT);
  const double frozen_s = std::chrono::duration<double>(Clock::now() - frozen_at).count();

  // The waiting run completes, and a later one reads again.
  AwaitFigure("rowcast_table_rows_read_total", 2 * kRows);
  std::printf("faults: database frozen: %.0f s, %.0f ticks skipped, then %.0f rows read in %.0f runs (%.0f failed)\n",
              frozen_s, skipped, Figure("rowcast_table_rows_read_total"), Figure("rowcast_table_runs_total"),
              Figure("rowcast_table_failed_runs_total"));
}

TEST_F(DatabaseFault, SilentPathFailsTheRunUnderWayAndTheNextTickReadsAgain) {
  NetnsLink link;
  const int port = link.Forward(servers_.servers().postgres().port);
  // A statement of two seconds and a single row: the link goes silent while
  // the client waits for the answer, where only keepalive can tell.
  StartService("SELECT 'd0' AS dev, 1 AS seq FROM pg_sleep(2)", link.address(), port);
  AwaitFigure("rowcast_table_rows_read_total", 1);
  AwaitRunBegun(2);
  AwaitStatementAtServer();
  link.Silence();
  const auto silent_at = Clock::now();
  AwaitFigure("rowcast_table_failed_runs_total", 1, 180s);
  const double failed_after_s = std::chrono::duration<double>(Clock::now() - silent_at).count();
  const double skipped = Figure("rowcast_table_skipped_ticks_total");
  const double read = Figure("rowcast_table_rows_read_total");

  link.Restore();
  AwaitFigure("rowcast_table_rows_read_total", read + 1);
  std::printf("faults: silent path: the run failed %.0f s after the link went silent, %.0f ticks skipped meanwhile, "
              "then read again\n",
              failed_after_s, skipped);
}

}  // namespace
}  // namespace rowcast::testing
