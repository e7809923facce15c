// The broker stopped and started again while the service publishes a
// 100,000-row run at QoS 1: every row arrives, repeats are counted.
//
// The broker (a private mosquitto with persistence) is stopped with SIGTERM,
// so that it writes the messages it had accepted and queued for the
// subscriber to disk: what it accepted is its own to lose on a SIGKILL, not
// the service's. The subscriber keeps a persistent session, so the queue
// survives its reconnection too.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "private_servers.h"
#include "service_run.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRows = 100000;

// A QoS 1 subscriber with a persistent session (clean session off), which
// libmosquitto's network thread reconnects on its own; it counts each
// message's "seq" point: the rows seen and the repeats.
class RowCounter {
 public:
  RowCounter(const mq::MQTTConfig& broker, std::string filter) : filter_(std::move(filter)), seen_(kRows + 1) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(("faults-rows-" + std::to_string(::getpid())).c_str(), /*clean_session=*/false, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_username_pw_set(mosq_, broker.Username.c_str(), broker.Password.c_str());
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_callback_set(mosq_, &RowCounter::OnConnect);
    mosquitto_subscribe_callback_set(mosq_, &RowCounter::OnSubscribe);
    mosquitto_message_callback_set(mosq_, &RowCounter::OnMessage);
    if (mosquitto_connect(mosq_, broker.Host.c_str(), broker.Port, 10) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("subscriber connect failed");
    mosquitto_loop_start(mosq_);
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 30s, [&] { return subscribed_; })) throw std::runtime_error("no SUBACK");
  }
  ~RowCounter() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }

  std::size_t rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  std::size_t messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::size_t foreign() {
    std::lock_guard lock(mu_);
    return foreign_;
  }
  // Waits until nothing has arrived for `quiet`.
  void Settle(std::chrono::milliseconds quiet) {
    for (std::size_t before = messages();; before = messages()) {
      std::this_thread::sleep_for(quiet);
      if (messages() == before) return;
    }
  }

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc) {
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, static_cast<RowCounter*>(self)->filter_.c_str(), 1);
  }
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* me = static_cast<RowCounter*>(self);
    std::lock_guard lock(me->mu_);
    me->subscribed_ = true;
    me->changed_.notify_all();
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* me = static_cast<RowCounter*>(self);
    const std::string_view payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    constexpr std::string_view kSeq = "\"seq\":";
    const auto at = payload.find(kSeq);
    const long seq = at == std::string_view::npos ? -1 : std::strtol(payload.data() + at + kSeq.size(), nullptr, 10);
    std::lock_guard lock(me->mu_);
    ++me->messages_;
    if (seq < 1 || seq > kRows) {
      ++me->foreign_;
    } else if (!me->seen_[static_cast<std::size_t>(seq)]) {
      me->seen_[static_cast<std::size_t>(seq)] = true;
      ++me->rows_;
    }
  }

  const std::string filter_;
  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;
  bool subscribed_ = false;     // guarded by mu_
  std::vector<bool> seen_;      // guarded by mu_: by seq
  std::size_t rows_ = 0;        // guarded by mu_: distinct seq seen
  std::size_t messages_ = 0;    // guarded by mu_
  std::size_t foreign_ = 0;     // guarded by mu_: without a seq of the table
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
  RowCounter counter(broker, "data/+/t/#");
  ServiceRun run(dir.path(), instance, broker, /*qos=*/1, dir / "service.log");

  ASSERT_TRUE(run.Await([&] { return counter.rows() >= kRows / 20; }, 120s)) << run.Log();
  servers.Kill("mqtt", SIGTERM);
  const std::size_t before_stop = counter.rows();
  servers.Restart("mqtt");
  const bool all = run.Await([&] { return counter.rows() >= kRows; }, 240s);
  counter.Settle(2s);

  std::printf("faults: broker restart: %d rows, %zu received, %zu duplicates (%zu rows had arrived at the stop)\n",
              kRows, counter.rows(), counter.messages() - counter.rows() - counter.foreign(), before_stop);
  EXPECT_LT(before_stop, static_cast<std::size_t>(kRows)) << "the run had ended before the broker stopped";
  EXPECT_TRUE(all) << run.Log();
  EXPECT_EQ(counter.rows(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(counter.foreign(), 0u);
  EXPECT_EQ(run.TableFigure("rowcast_table_rows_read_total"), kRows) << run.Log();
}

}  // namespace
}  // namespace rowcast::testing
