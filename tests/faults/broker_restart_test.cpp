// The broker stopped and started again while the service publishes a
// 100,000-row run at QoS 1: every row arrives, repeats are counted.
//
// The broker (a private mosquitto with persistence) is stopped with SIGTERM,
// so that it writes the messages it had accepted and queued for the
// subscriber to disk: what it accepted is its own to lose on a SIGKILL, not
// the service's. The subscriber keeps a persistent session, so the queue
// survives its reconnection too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "private_servers.h"
#include "raw_subscriber.h"
#include "service_run.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRows = 100000;

// Counts each message's "seq" point: the rows seen and the repeats.
// Thread-safety: all members may be called from any thread.
class RowTally {
 public:
  void Add(std::string_view payload) {
    constexpr std::string_view kSeq = "\"seq\":";
    const auto at = payload.find(kSeq);
    const long seq = at == std::string_view::npos ? -1 : std::strtol(payload.data() + at + kSeq.size(), nullptr, 10);
    std::lock_guard lock(mu_);
    if (seq < 1 || seq > kRows) {
      ++foreign_;
    } else if (!seen_[static_cast<std::size_t>(seq)]) {
      seen_[static_cast<std::size_t>(seq)] = true;
      ++rows_;
    }
  }
  std::size_t rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  std::size_t foreign() {
    std::lock_guard lock(mu_);
    return foreign_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> seen_ = std::vector<bool>(kRows + 1);  // guarded by mu_: by seq
  std::size_t rows_ = 0;                                   // guarded by mu_: distinct seq seen
  std::size_t foreign_ = 0;                                // guarded by mu_: without a seq of the table
};

// kRows rows over 1000 devices, seq 1..kRows.
void MakeRows(const std::string& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE r (dev TEXT, seq INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) + ")"
      "  INSERT INTO r SELECT 'd' || (i % 1000), i FROM n;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(BrokerFault, StoppedAndRestartedDuringAHundredThousandRowRunLosesNoRow) {
  PrivateServers servers({"mqtt"}, {{"ROWCAST_MQTT_PERSISTENCE", "true"}});
  TempDir dir;
  MakeRows(dir / "rows.db");
  const BrokerAddress address = servers.servers().mqtt();
  mq::MQTTConfig broker;
  broker.Host = address.host;
  broker.Port = address.port;
  broker.Username = address.user;
  broker.Password = address.password;

  // The statement takes the rows it reads out of the table: each is read by
  // one run only, however many ticks come.
  const auto instance = OneTableInstance({{"driverName", "sqlite3"}, {"filepath", dir / "rows.db"}},
                                         "DELETE FROM r RETURNING dev, seq", 1000, 2);
  RowTally tally;
  // QoS 1 with a persistent session: the broker keeps what it queued for the
  // subscriber across the restart, and the client reconnects on its own.
  RawSubscriber counter(address, "faults-rows-" + std::to_string(::getpid()),
                        [&](std::string_view, std::string_view payload) { tally.Add(payload); });
  counter.Subscribe("data/+/t/#", 1, 30s);
  ServiceRun run(dir.path(), instance, broker, /*qos=*/1, dir / "service.log");

  ASSERT_TRUE(run.Await([&] { return tally.rows() >= kRows / 20; }, 120s)) << run.Log();
  servers.Kill("mqtt", SIGTERM);
  const std::size_t before_stop = tally.rows();
  servers.Restart("mqtt");
  const bool all = run.Await([&] { return tally.rows() >= kRows; }, 240s);
  counter.WaitUntilQuiet(2s);

  std::printf("faults: broker restart: %d rows, %zu received, %zu duplicates (%zu rows had arrived at the stop)\n",
              kRows, tally.rows(), counter.count() - tally.rows() - tally.foreign(), before_stop);
  EXPECT_LT(before_stop, static_cast<std::size_t>(kRows)) << "the run had ended before the broker stopped";
  EXPECT_TRUE(all) << run.Log();
  EXPECT_EQ(tally.rows(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(tally.foreign(), 0u);
  EXPECT_EQ(run.TableFigure("rowcast_table_rows_read_total"), kRows) << run.Log();
}

}  // namespace
}  // namespace rowcast::testing
