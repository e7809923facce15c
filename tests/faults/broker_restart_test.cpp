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
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "private_servers.h"
#include "raw_subscriber.h"
#include "row_tally.h"
#include "service_run.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRows = 100000;

TEST(BrokerFault, StoppedAndRestartedDuringAHundredThousandRowRunLosesNoRow) {
  PrivateServers servers({"mqtt"}, {{"ROWCAST_MQTT_PERSISTENCE", "true"}});
  TempDir dir;
  MakeRows(dir / "rows.db", kRows, 1000);
  const BrokerAddress address = servers.servers().mqtt();
  mq::MQTTConfig broker = BrokerSettings(address);

  // The statement takes the rows it reads out of the table: each is read by
  // one run only, however many ticks come.
  const auto instance = OneTableInstance({{"driverName", "sqlite3"}, {"filepath", dir / "rows.db"}},
                                         "DELETE FROM r RETURNING dev, seq", 1000, 2);
  RowTally tally(kRows);
  // QoS 1 with a persistent session: the broker keeps what it queued for the
  // subscriber across the restart, and the client reconnects on its own.
  RawSubscriber counter(address, "faults-rows-" + std::to_string(::getpid()),
                        [&](std::string_view topic, std::string_view payload) { tally.Add(topic, payload); });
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
