// The broker away for longer than the in-memory buffer covers, with the
// store on disk set: every row read meanwhile arrives once the broker is
// back, even when the service is killed (SIGKILL) during the outage and
// started again before the broker returns.
//
// The in-memory buffer holds 1000 messages; the run reads 5000 rows while
// the broker is stopped. The subscriber keeps a persistent session on a
// broker with persistence, so what the broker accepted survives its restart.
//
// Also: the service started while the broker is down, with each full-store
// policy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "private_servers.h"
#include "raw_subscriber.h"
#include "row_tally.h"
#include "service_run.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRows = 5000;
constexpr int kDevices = 50;

class StoreOutage : public ::testing::TestWithParam<bool> {};

TEST_P(StoreOutage, EveryRowReadWhileTheBrokerIsAwayArrivesInOrder) {
  const bool kill_during_outage = GetParam();
  PrivateServers servers({"mqtt"}, {{"ROWCAST_MQTT_PERSISTENCE", "true"}});
  TempDir dir;
  MakeRows(dir / "rows.db", kRows, kDevices);
  const BrokerAddress address = servers.servers().mqtt();
  mq::MQTTConfig broker = BrokerSettings(address);
  broker.BufferSize = 1000;
  const mq::BufferConfig buffer{.Dir = dir / "outbox"};

  RowTally tally(kRows);
  RawSubscriber counter(address, "faults-store-" + std::to_string(::getpid()),
                        [&](std::string_view topic, std::string_view payload) { tally.Add(topic, payload); });
  counter.Subscribe("data/+/t/#", 1, 30s);
  // The rows stay in the table until the broker is away: the statement
  // reads them only once the marker table exists.
  const auto instance = OneTableInstance({{"driverName", "sqlite3"}, {"filepath", dir / "rows.db"}},
                                         "DELETE FROM r WHERE EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'go') "
                                         "RETURNING dev, seq",
                                         kDevices, 1);
  auto run = std::make_unique<ServiceRun>(dir.path(), instance, broker, /*qos=*/1, dir / "service.log", buffer);
  ASSERT_TRUE(run->Await([&] { return run->TableFigure("rowcast_table_rows_read_total") >= 0; }, 60s)) << run->Log();

  servers.Kill("mqtt", SIGTERM);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "rows.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE go (x INTEGER);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_TRUE(run->Await([&] { return run->TableFigure("rowcast_table_rows_read_total") >= kRows; }, 120s))
      << run->Log();
  // The run that read them ends with its statement, whose delete commits
  // only then: a kill before that would leave the rows to be read again.
  const double runs = run->TableFigure("rowcast_table_runs_total");
  ASSERT_TRUE(run->Await([&] { return run->TableFigure("rowcast_table_runs_total") > runs; }, 60s)) << run->Log();
  if (kill_during_outage) {
    // What was written survives a kill in the page cache; the sync interval
    // bounds only what a power loss takes.
    run->process().Stop(SIGKILL);
    run.reset();
    std::filesystem::rename(dir / "service.log", dir / "service-killed.log");
    run = std::make_unique<ServiceRun>(dir.path(), instance, broker, /*qos=*/1, dir / "service.log", buffer);
    ASSERT_TRUE(run->Await([&] { return run->CountInLog("上次留下") >= 1; }, 60s)) << run->Log();
  }
  servers.Restart("mqtt");
  const bool all = run->Await([&] { return tally.rows() >= static_cast<std::size_t>(kRows); }, 180s);
  counter.WaitUntilQuiet(2s);

  std::printf("faults: store outage%s: %d rows, %zu received, %zu repeats, %zu out of order\n",
              kill_during_outage ? " with kill -9" : "", kRows, tally.rows(), tally.repeats(), tally.out_of_order());
  EXPECT_TRUE(all) << run->Log();
  EXPECT_EQ(tally.rows(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(tally.out_of_order(), 0u);
  // At most what was in flight at the stop, plus one sync interval's releases after a kill.
  EXPECT_LE(tally.repeats(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Runs, StoreOutage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "KilledDuringTheOutage" : "Running");
                         });

// The service started while its broker is down, the store set: it starts,
// its job reads every row into the store, and the queue connects once the
// broker comes. With `block` and a store too small for the rows, the job
// stalls on publishing (its next ticks skipped and warned, as for a slow
// database) and nothing is given up.
struct StartCase {
  std::string name;
  std::string when_full;
  std::uint64_t max_bytes;
  bool stalls;  // the job is held while the broker is away
};

class StoreStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(StoreStart, TheServiceStartsWhileTheBrokerIsDownAndEveryRowArrivesOnceItComes) {
  const StartCase& c = GetParam();
  PrivateServers servers({"mqtt"}, {{"ROWCAST_MQTT_PERSISTENCE", "true"}});
  TempDir dir;
  MakeRows(dir / "rows.db", kRows, kDevices);
  const BrokerAddress address = servers.servers().mqtt();
  mq::MQTTConfig broker = BrokerSettings(address);
  const mq::BufferConfig buffer{.Dir = dir / "outbox", .MaxBytes = c.max_bytes, .WhenFull = c.when_full};

  RowTally tally(kRows);
  RawSubscriber counter(address, "faults-start-" + std::to_string(::getpid()),
                        [&](std::string_view topic, std::string_view payload) { tally.Add(topic, payload); });
  counter.Subscribe("data/+/t/#", 1, 30s);
  servers.Kill("mqtt", SIGTERM);  // the subscriber's session is saved with the broker's state

  const auto instance = OneTableInstance({{"driverName", "sqlite3"}, {"filepath", dir / "rows.db"}},
                                         "DELETE FROM r RETURNING dev, seq", kDevices, 1);
  ServiceRun run(dir.path(), instance, broker, /*qos=*/1, dir / "service.log", buffer);
  ASSERT_TRUE(run.Await([&] { return run.CountInLog("MQTT 连接失败") >= 1; }, 60s)) << run.Log();
  if (c.stalls) {
    ASSERT_TRUE(run.Await([&] { return run.CountInLog("上一次采集尚未结束,跳过本次采集") >= 1; }, 60s))
        << run.Log();
    EXPECT_GE(run.TableFigure("rowcast_table_skipped_ticks_total"), 1);
  } else {
    ASSERT_TRUE(run.Await([&] { return run.TableFigure("rowcast_table_rows_read_total") >= kRows; }, 60s))
        << run.Log();
  }
  EXPECT_EQ(run.CountInLog("开始丢弃最早的消息"), 0u) << run.Log();

  servers.Restart("mqtt");
  const bool all = run.Await([&] { return tally.rows() >= static_cast<std::size_t>(kRows); }, 120s);
  counter.WaitUntilQuiet(1s);
  EXPECT_TRUE(all) << run.Log();
  EXPECT_EQ(tally.rows(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(tally.out_of_order(), 0u);
  EXPECT_EQ(tally.repeats(), 0u);
  EXPECT_EQ(run.CountInLog("开始丢弃最早的消息"), 0u) << run.Log();
}

INSTANTIATE_TEST_SUITE_P(Policies, StoreStart,
                         ::testing::Values(StartCase{"DropOldestWithRoom", "dropOldest", std::uint64_t{1} << 30, false},
                                           StartCase{"BlockWhenFull", "block", 64 << 10, true}),
                         [](const ::testing::TestParamInfo<StartCase>& param) { return param.param.name; });

}  // namespace
}  // namespace rowcast::testing
