// History tables on PostgreSQL read by the real service binary, standalone
// (--instance), publishing at QoS 1 to a private mosquitto: a frozen broker
// holds the cursor where it was, and SIGKILLs at random moments while
// writers commit out of order lose no row. Rows are told apart by their id,
// published as the data point "rid".
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "metrics_page.h"
#include "ports.h"
#include "private_servers.h"
#include "raw_subscriber.h"
#include "temp_dir.h"
#include "test_servers.h"
#include "wait_until.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

// One libpq connection of the test's own.
class Pg {
 public:
  explicit Pg(const DatabaseAddress& pg) : conn_(Connect(pg)) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~Pg() { PQfinish(conn_); }
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;

  // The first value of the first row ("" without one); throws on an error.
  std::string Exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    std::string out;
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    const std::string error = PQresultErrorMessage(r);
    PQclear(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(sql + ": " + error);
    return out;
  }

 private:
  // By keyword, so that no character of the password needs quoting.
  static PGconn* Connect(const DatabaseAddress& pg) {
    const std::string port = std::to_string(pg.port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char* values[] = {pg.host.c_str(), port.c_str(), pg.user.c_str(),
                            pg.password.c_str(), pg.database.c_str(), "10", nullptr};
    return PQconnectdbParams(keys, values, 0);
  }

  PGconn* conn_;
};

// Counts each message's "rid" point: the ids seen and the repeats.
// Thread-safety: all members may be called from any thread.
class IdTally {
 public:
  void Add(std::string_view payload) {
    constexpr std::string_view kRid = "\"rid\":";
    const auto at = payload.find(kRid);
    std::lock_guard lock(mu_);
    if (at == std::string_view::npos) {
      ++foreign_;
      return;
    }
    const long id = std::strtol(payload.data() + at + kRid.size(), nullptr, 10);
    if (!seen_.insert(id).second) ++repeats_;
  }
  std::size_t distinct() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::size_t repeats() {
    std::lock_guard lock(mu_);
    return repeats_;
  }
  std::size_t foreign() {
    std::lock_guard lock(mu_);
    return foreign_;
  }
  bool Holds(const std::set<long>& ids) {
    std::lock_guard lock(mu_);
    for (long id : ids)
      if (!seen_.contains(id)) return false;
    return true;
  }
  std::vector<long> Missing(const std::set<long>& ids) {
    std::lock_guard lock(mu_);
    std::vector<long> out;
    for (long id : ids)
      if (!seen_.contains(id)) out.push_back(id);
    return out;
  }

 private:
  std::mutex mu_;
  std::set<long> seen_;
  std::size_t repeats_ = 0;
  std::size_t foreign_ = 0;
};

struct HistoryBlock {
  int batch = 50;
  std::string lag = "0s";
  int qos = 1;
};

// The service reading the PostgreSQL table `table` (ts, id) as a history
// table "t" of instance "hist", standalone; started and killed at will, its
// settings and cursors kept in `dir` across runs.
class HistoryService {
 public:
  HistoryService(const std::filesystem::path& dir, const BrokerAddress& broker, const DatabaseAddress& pg,
                 const std::string& table, HistoryBlock block)
      : dir_(dir), metrics_port_(FreeLoopbackPort()) {
    std::ofstream(dir / "config.yaml")
        << "serviceId: hist\nproject: hist" << ::getpid() << "\ndriver: {id: sqlfeed, name: hist}\n"
        << "log: {level: 3, format: json, output: file, outputFile: " << (dir / "service.log").string() << "}\n"
        << "mq: {mqtt: {host: " << broker.host << ", port: " << broker.port
        << ", qos: " << block.qos << ", password: " << nlohmann::json(broker.password).dump() << "}}\n"
        << "preview: {address: \"127.0.0.1:0\"}\n"
        << "metrics: {address: \"127.0.0.1:" << metrics_port_ << "\"}\n"
        << "state: {dir: " << (dir / "state").string() << "}\n";
    const nlohmann::json source = {{"driverName", "postgres"}, {"ip", pg.host},     {"port", pg.port},
                                   {"username", pg.user},      {"password", pg.password}, {"dbName", pg.database},
                                   {"logicalUid", "dev"},      {"interval", 1}};
    const nlohmann::json instance = {
        {"id", "hist"},
        {"device", {{"settings", source}}},
        {"tables",
         {{{"id", "t"},
           {"device",
            {{"tags", {{{"id", "rid"}, {"name", "rid"}, {"columnName", "id"}}}},
             {"settings",
              {{"sql", "SELECT 'd0' AS dev, ts, id FROM " + table},
               {"incremental", {{"columns", {"ts", "id"}}, {"batch", block.batch}, {"lag", block.lag}}}}}}},
           {"devices", {{{"id", "d0"}}}}}}}};
    std::ofstream(dir / "instance.json") << instance.dump();
  }

  void Start(std::map<std::string, std::string> env = {}) {
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{BuildDir() + "/rowcast", "--config", dir_.string(), "--instance",
                                 (dir_ / "instance.json").string()},
        ChildOptions{.env = std::move(env), .out = Output::kDiscard, .err = Output::kDiscard});
  }
  void Kill() {
    service_->Signal(SIGKILL);
    service_->Wait();
  }
  void Stop() { service_->Stop(SIGTERM); }
  ChildProcess& process() { return *service_; }

  // The stored cursor as `rowcast cursor show` prints it, "" without one.
  std::string Cursor() const {
    ChildProcess show({BuildDir() + "/rowcast", "cursor", "show", "--config", dir_.string(), "--instance-id", "hist",
                       "--table", "t"});
    if (show.Wait() != 0) return "";
    const std::string& out = show.out();
    return out.substr(0, out.find('\n'));
  }

  // A figure of table "t" on the metrics page; -1 while it does not answer.
  double Figure(const std::string& name) const {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_read_timeout(10s);
    auto page = client.Get("/metrics");
    if (!page || page->status != 200) return -1;
    return SampleValue(page->body, name + "{table=\"t\"}");
  }

  std::string Log() const {
    std::ifstream in(dir_ / "service.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  const std::filesystem::path dir_;
  const int metrics_port_;
  std::unique_ptr<ChildProcess> service_;
};

// The peak resident set of process `pid` so far, in MiB.
double PeakRssMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Each look may scrape the service's metrics page: once every 100 ms is enough.
template <class Condition>
bool Eventually(Condition&& holds, std::chrono::seconds timeout) {
  return WaitUntil(std::forward<Condition>(holds), timeout, 100ms);
}

std::string UniqueTable() { return "hist_fault_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()); }

class HistoryFault : public ::testing::Test {
 protected:
  HistoryFault()
      : servers_({"mqtt"}), pg_address_(TestServers::FromEnvironment().postgres()), pg_(pg_address_),
        table_(UniqueTable()) {
    pg_.Exec("CREATE TABLE " + table_ + " (ts TIMESTAMP(6) NOT NULL, id BIGSERIAL PRIMARY KEY)");
  }
  ~HistoryFault() override {
    try {
      pg_.Exec("DROP TABLE IF EXISTS " + table_);
    } catch (const std::exception&) {
    }
  }

  // Subscribes to every data topic at QoS 1.
  std::unique_ptr<RawSubscriber> Subscribe() {
    auto s = std::make_unique<RawSubscriber>(servers_.servers().mqtt(), "",
                                             [this](std::string_view, std::string_view p) { tally_.Add(p); });
    s->Subscribe("data/#", 1, 30s);
    return s;
  }

  // Rows of an hour ago: no lag holds them back.
  void InsertOld(int n) {
    pg_.Exec("INSERT INTO " + table_ + " (ts) SELECT (now() AT TIME ZONE 'UTC') - interval '1 hour' + i * interval '1 ms' "
             "FROM generate_series(1, " + std::to_string(n) + ") AS i");
  }

  PrivateServers servers_;
  DatabaseAddress pg_address_;
  Pg pg_;
  const std::string table_;
  TempDir dir_;
  IdTally tally_;
};

TEST_F(HistoryFault, AFrozenBrokerHoldsTheCursorUntilItTakesTheBatch) {
  auto subscriber = Subscribe();
  InsertOld(20);
  HistoryService service(dir_.path(), servers_.servers().mqtt(), pg_address_, table_, {.batch = 50});
  service.Start();
  ASSERT_TRUE(Eventually([&] { return service.Cursor().ends_with(", 20)"); }, 60s)) << service.Log();
  const double read_before = service.Figure("rowcast_table_rows_read_total");

  servers_.Signal("mqtt", SIGSTOP);
  InsertOld(10);
  // The new rows are read and handed to the queue, which cannot get them acknowledged.
  ASSERT_TRUE(Eventually([&] { return service.Figure("rowcast_table_rows_read_total") >= read_before + 10; }, 60s))
      << service.Log();
  EXPECT_TRUE(service.Cursor().ends_with(", 20)")) << service.Cursor();

  servers_.Signal("mqtt", SIGCONT);
  EXPECT_TRUE(Eventually([&] { return service.Cursor().ends_with(", 30)"); }, 60s)) << service.Log();
  EXPECT_TRUE(Eventually([&] { return tally_.distinct() == 30; }, 30s)) << tally_.distinct();
  service.Stop();
}

// Writers commit out of order (each holds its transaction open for a random
// time below the lag after taking its timestamp and id) while the service is
// SIGKILLed three times at random moments and started again.
TEST_F(HistoryFault, KilledAtRandomMomentsWhileWritersCommitOutOfOrderPublishesEveryRow) {
  constexpr int kBatch = 50;
  constexpr int kKills = 3;
  auto subscriber = Subscribe();
  HistoryService service(dir_.path(), servers_.servers().mqtt(), pg_address_, table_,
                         {.batch = kBatch, .lag = "2s"});

  std::atomic<bool> stop{false};
  std::mutex committed_mu;
  std::set<long> committed;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      Pg conn(pg_address_);
      std::mt19937 random(1000 + w);
      std::uniform_int_distribution<int> hold_ms(0, 1200);  // below the 2 s lag
      while (!stop) {
        conn.Exec("BEGIN");
        const long id = std::stol(conn.Exec("INSERT INTO " + table_ +
                                            " (ts) VALUES (clock_timestamp() AT TIME ZONE 'UTC') RETURNING id"));
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms(random)));
        conn.Exec("COMMIT");
        std::lock_guard lock(committed_mu);
        committed.insert(id);
      }
    });
  }
  const auto committed_ids = [&] {
    std::lock_guard lock(committed_mu);
    return committed;
  };

  std::mt19937 random(7);
  std::uniform_int_distribution<int> run_ms(500, 4000);
  service.Start();
  for (int kill = 0; kill < kKills; ++kill) {
    const std::size_t seen = tally_.distinct();
    ASSERT_TRUE(Eventually([&] { return tally_.distinct() > seen; }, 60s)) << service.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(random)));  // a random moment of the run
    service.Kill();
    service.Start();
  }
  const std::size_t seen = tally_.distinct();
  ASSERT_TRUE(Eventually([&] { return tally_.distinct() > seen; }, 60s)) << service.Log();
  stop = true;
  for (std::thread& t : writers) t.join();

  const std::set<long> ids = committed_ids();
  const bool all = Eventually([&] { return tally_.Holds(ids); }, 90s);
  subscriber->WaitUntilQuiet(2s);
  std::printf("faults: history table, %d kills: %zu rows committed, %zu published, %zu repeats (at most %d)\n", kKills,
              ids.size(), tally_.distinct(), tally_.repeats(), kKills * kBatch);
  EXPECT_TRUE(all) << tally_.Missing(ids).size() << " rows missing\n" << service.Log();
  EXPECT_LE(tally_.repeats(), static_cast<std::size_t>(kKills * kBatch));
  EXPECT_EQ(tally_.foreign(), 0u);
  EXPECT_EQ(tally_.distinct(), ids.size());  // nothing published that was not committed
  service.Stop();
}

// A backlog ten times larger is caught up batch after batch within the same
// memory: the service's peak resident set after a 1,000,000-row backlog
// stands within 32 MiB of its peak after a 100,000-row one, where holding the
// further rows would take more than 80 MiB of messages alone. The sanitizer's
// quarantine of freed memory is turned off, so that freed batches are not
// counted as held.
TEST_F(HistoryFault, AMillionRowBacklogIsCaughtUpInTheMemoryOfABatch) {
  constexpr int kBatch = 10000;
  std::map<long, double> peak;  // MiB, by backlog
  for (const long backlog : {100000L, 1000000L}) {
    pg_.Exec("TRUNCATE " + table_);
    InsertOld(static_cast<int>(backlog));
    TempDir run_dir;
    HistoryService service(run_dir.path(), servers_.servers().mqtt(), pg_address_, table_,
                           {.batch = kBatch, .qos = 0});
    const char* asan = std::getenv("ASAN_OPTIONS");
    service.Start({{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}});
    const bool caught_up = Eventually(
        [&] { return service.Figure("rowcast_incremental_rows_published_total") >= static_cast<double>(backlog); },
        900s);
    ASSERT_TRUE(caught_up) << backlog << " rows\n" << service.Log();
    peak[backlog] = PeakRssMiB(service.process().pid());
    // Ids go on across the truncation: the cursor stands at the backlog's last.
    const std::string last = pg_.Exec("SELECT max(id) FROM " + table_);
    EXPECT_TRUE(service.Cursor().ends_with(", " + last + ")")) << service.Cursor() << " " << last;
    service.Stop();
  }
  std::printf("faults: history backlog, batch %d: peak RSS %.1f MiB after 100,000 rows, %.1f MiB after 1,000,000\n",
              kBatch, peak[100000], peak[1000000]);
  // Well below the 80 MiB and more that holding the 900,000 further rows' messages would add;
  // the sanitizer's allocator and libpq's buffers account for some MiB of growth.
  EXPECT_LE(peak[1000000] - peak[100000], 32.0);
}

}  // namespace
}  // namespace rowcast::testing
