// The service binary's metrics and health pages while it runs for real:
// platform-sim drives it, a table job reads a SQLite file and the samples go
// to the shared MQTT broker, where a subscriber counts them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "metrics_page.h"
#include "netns_link.h"
#include "ports.h"
#include "publish_test_support.h"
#include "platform_sim.h"
#include "temp_dir.h"
#include "test_servers.h"
#include "wait_until.h"

namespace rowcast::testing {
namespace {

namespace fs = std::filesystem;
using host::testing::Subscriber;
using host::testing::UniqueName;

// Polls GET `path` until `done` accepts the reply or the time is up; the last reply.
httplib::Result GetUntil(httplib::Client& client, const std::string& path,
                         const std::function<bool(const httplib::Response&)>& done,
                         std::chrono::seconds timeout = std::chrono::seconds(20)) {
  // The first request goes out before any waiting. It may find no server yet, in which case the
  // result is empty and polling goes on.
  httplib::Result reply = client.Get(path);
  WaitUntil(
      [&] {
        // Each poll judges the reply fetched by the one before and then fetches anew. After a
        // timeout the returned reply may therefore be empty or not yet judged, so callers check it
        // again.
        if (reply && done(*reply)) return true;
        reply = client.Get(path);
        return false;
      },
      timeout, std::chrono::milliseconds(100));
  return reply;
}

// SetUp prepares the database and starts the sim but not the service. A test can thus subscribe,
// replace the instance or choose another broker first, and then call StartService.
class MetricsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three devices, one row each: every tick of the table job publishes three samples.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "plant.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE readings (deviceId TEXT, flow REAL);"
                           "INSERT INTO readings VALUES ('d1', 1.5), ('d2', 2.5), ('d3', 3.5);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // A tick every 5 s: after a tick's samples have arrived, the page is read in the quiet before the next.
    std::ofstream(dir_.path() / "instance.json") << R"({"id":"i1","device":{"settings":{"driverName":"sqlite3",)"
                                                 << R"("filepath":")" << (dir_.path() / "plant.db").string()
                                                 << R"(","logicalUid":"deviceId","interval":5}},"tables":[{"id":"t1",)"
                                                 << R"("device":{"tags":[{"id":"flow","name":"flow","columnName":"flow"}],)"
                                                 << R"("settings":{"sql":"SELECT deviceId, flow FROM readings"}},)"
                                                 << R"("devices":[{"id":"d1"},{"id":"d2"},{"id":"d3"}]}]})";
    // The sim must exist before StartService, which writes its port into the service's settings.
    sim_ = std::make_unique<PlatformSim>(
        std::vector<std::string>{"--start-config", (dir_.path() / "instance.json").string()});
  }

  // The service on the shared broker, or on `broker` instead.
  void StartService(const BrokerAddress& broker = TestServers::FromEnvironment().mqtt()) {
    // Picked here rather than left to the kernel, because the test's client has to know the port
    // the service will listen on.
    metrics_port_ = FreeLoopbackPort();
    // The small keepAlive and connectTimeout let the service notice a silent link and reconnect
    // within the 40 s waits of the broker test.
    std::ofstream(dir_.path() / "config.yaml")
        << "serviceId: s1\nproject: " << project_ << "\ndriver: {id: d1, name: d1}\n"
        << "driverGrpc: {host: 127.0.0.1, port: " << sim_->port() << ", waitTime: 200ms}\n"
        << "log: {level: 4, format: json, output: file, outputFile: " << (dir_.path() / "service.log").string() << "}\n"
        << "mq: {mqtt: {host: " << broker.host << ", port: " << broker.port
        << ", keepAlive: 5, connectTimeout: 2, password: " << broker.password << "}}\n"
        << "preview: {address: \"127.0.0.1:0\"}\n"
        << "metrics: {address: \"127.0.0.1:" << metrics_port_ << "\"}\n";
    // No instance file is passed: the service gets its table configuration from the sim through
    // the driverGrpc address.
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{BuildDir() + "/rowcast", "--config", dir_.path().string()});
    // httplib connects on the first request, so the client can be made before the service listens.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", metrics_port_);
  }

  std::string Log() {
    std::ifstream in(dir_.path() / "service.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the service ends before the sim, and both before
  // the directory that holds their files.
  TempDir dir_;
  const std::string project_ = UniqueName();
  std::unique_ptr<PlatformSim> sim_;
  std::unique_ptr<ChildProcess> service_;
  int metrics_port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(MetricsProcessTest, ThePublishedSamplesCounterEqualsWhatTheSubscriberReceived) {
  // Subscribed before the service starts; a sample missed here would make the counter look too
  // high.
  Subscriber subscriber("data/" + project_ + "/#");
  StartService();
  const auto ready = GetUntil(*client_, "/readyz", [](const auto& r) { return r.status == 200; });
  ASSERT_TRUE(ready) << Log();
  EXPECT_EQ(ready->status, 200) << ready->body << Log();

  ASSERT_EQ(subscriber.WaitFor(3, std::chrono::seconds(20)).size(), 3u) << Log();
  const std::size_t received = subscriber.Settle().size();  // a window for samples beyond the run's three
  // The run is counted once it has ended, a moment after its last sample went out.
  httplib::Result page = client_->Get("/metrics");
  WaitUntil(
      [&] {
        // Waits for both figures because they may lag behind the messages. The comparison is "at
        // least", so a counter that ran too high also ends the wait and then fails the exact check
        // below.
        if (page && SampleValue(page->body, "rowcast_table_run_duration_seconds_count{table=\"t1\"}") >= 1 &&
            SampleValue(page->body, "rowcast_samples_published_total{table=\"t1\"}") >= received)
          return true;
        page = client_->Get("/metrics");
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = page->body;
  EXPECT_EQ(SampleValue(text, "rowcast_samples_published_total{table=\"t1\"}"), static_cast<double>(received)) << text;
  // Exactly one run is expected, so the page has to be read before the second tick, 5 s after the
  // first. A shorter interval would break this and the row count of 3.
  EXPECT_EQ(SampleValue(text, "rowcast_table_runs_total{table=\"t1\"}"), 1) << text;
  EXPECT_EQ(SampleValue(text, "rowcast_table_rows_read_total{table=\"t1\"}"), 3) << text;
  EXPECT_EQ(SampleValue(text, "rowcast_table_failed_runs_total{table=\"t1\"}"), 0) << text;
  EXPECT_EQ(SampleValue(text, "rowcast_table_run_duration_seconds_count{table=\"t1\"}"), 1) << text;
  EXPECT_EQ(SampleValue(text, "rowcast_queue_connected{queue=\"mqtt\"}"), 1) << text;
  // Only a lower bound, since this counter is kept per queue and not per table.
  EXPECT_GE(SampleValue(text, "rowcast_queue_messages_published_total{queue=\"mqtt\"}"), received) << text;
  EXPECT_EQ(SampleValue(text, "rowcast_platform_session_up"), 1) << text;
  EXPECT_EQ(SampleValue(text, "rowcast_log_records_dropped_total"), 0) << text;
  EXPECT_GT(SampleValue(text, "process_resident_memory_bytes"), 0) << text;

  // promtool (Debian's prometheus package) reads the page as Prometheus would.
  std::ofstream(dir_.path() / "page.txt") << text;
  // The shell is there for the input redirection, which a plain argument list cannot express.
  ChildProcess promtool({"/bin/sh", "-c", "promtool check metrics < " + (dir_.path() / "page.txt").string()});
  EXPECT_EQ(promtool.Wait(), 0) << promtool.out() << promtool.err() << text;

  auto alive = client_->Get("/healthz");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
}

// One table reads, one fails on a table that does not exist: the status page
// tells them apart at a glance, with the failing one's error.
TEST_F(MetricsProcessTest, TheStatusPageShowsEachJobAndTheQueue) {
  // Replaces the file from SetUp. Table t2 selects from a table that the database lacks, so its
  // job fails while t1 reads from the same file.
  std::ofstream(dir_.path() / "instance.json")
      << R"({"id":"i1","device":{"settings":{"driverName":"sqlite3","filepath":")"
      << (dir_.path() / "plant.db").string() << R"(","logicalUid":"deviceId","interval":1}},"tables":[)"
      << R"({"id":"t1","device":{"tags":[{"id":"flow","columnName":"flow"}],)"
      << R"("settings":{"sql":"SELECT deviceId, flow FROM readings"}},"devices":[{"id":"d1"}]},)"
      << R"({"id":"t2","device":{"tags":[{"id":"flow","columnName":"flow"}],)"
      << R"("settings":{"sql":"SELECT deviceId, flow FROM nowhere"}},"devices":[{"id":"d1"}]}]})";
  // The sim from SetUp was started with the earlier configuration, so a new one takes its place.
  // This has to happen before StartService, which reads the port of the current sim.
  sim_ = std::make_unique<PlatformSim>(
      std::vector<std::string>{"--start-config", (dir_.path() / "instance.json").string()});
  StartService();
  const auto both_ran = [](const httplib::Response& r) {
    if (r.status != 200) return false;
    // Parsing without exceptions turns a malformed body into a discarded value, which is no
    // object, so the poll simply tries again.
    const auto page = nlohmann::json::parse(r.body, nullptr, false);
    if (!page.is_object() || page["jobs"].size() != 2) return false;
    // Relies on the jobs being listed in the order of the instance's tables: t1 first, t2 second.
    return page["jobs"][0]["state"] == "ok" && page["jobs"][1]["state"] == "failing";
  };
  const auto reply = GetUntil(*client_, "/status", both_ran);
  ASSERT_TRUE(reply) << Log();
  // Applies the condition again, because GetUntil also returns when its time is up.
  ASSERT_TRUE(both_ran(*reply)) << reply->body << Log();
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
  const auto page = nlohmann::json::parse(reply->body);
  const auto& good = page["jobs"][0];
  EXPECT_EQ(good["table"], "t1");
  EXPECT_TRUE(good["device"].is_null());
  EXPECT_TRUE(good["lastError"].is_null());
  EXPECT_TRUE(good["lastRunStart"].is_string());
  EXPECT_TRUE(good["lastRunEnd"].is_string());
  EXPECT_TRUE(good["lastGoodRun"].is_string());
  // The query returns three rows but this instance declares only d1, so three rows read assure
  // just one sample. Both are lower bounds because the job runs every second and may have run more
  // than once.
  EXPECT_GE(good["rowsRead"].get<int>(), 3);
  EXPECT_GE(good["samplesPublished"].get<int>(), 1);
  const auto& bad = page["jobs"][1];
  EXPECT_EQ(bad["table"], "t2");
  // No run of t2 ever succeeded, so there is no time to show.
  EXPECT_TRUE(bad["lastGoodRun"].is_null());
  EXPECT_NE(bad["lastError"].get<std::string>().find("no such table: nowhere"), std::string::npos) << bad;
  EXPECT_EQ(bad["rowsRead"], 0);
  ASSERT_EQ(page["queues"].size(), 1u);
  EXPECT_EQ(page["queues"][0]["queue"], "mqtt");
  EXPECT_EQ(page["queues"][0]["connected"], true);
  EXPECT_EQ(page["queues"][0]["dropped"], 0);
}

TEST_F(MetricsProcessTest, NotReadyWhileTheBrokerIsUnreachable) {
  // The service reaches the shared broker through this link, so the test can cut its own path
  // without stopping the broker for others.
  NetnsLink link;
  BrokerAddress broker = TestServers::FromEnvironment().mqtt();
  // Forward takes the broker's real port and returns the one to use on the link, so the service
  // gets the link's address with that port.
  broker.port = link.Forward(broker.port);
  broker.host = link.address();
  StartService(broker);
  auto ready = GetUntil(*client_, "/readyz", [](const auto& r) { return r.status == 200; });
  ASSERT_TRUE(ready) << Log();
  // Readiness is established first; otherwise the later 503 could merely be the state before the
  // first connection.
  ASSERT_EQ(ready->status, 200) << ready->body << Log();

  // The link goes silent: the keep-alive ping goes unanswered and the client gives the connection up.
  link.Silence();
  ready = GetUntil(
      *client_, "/readyz", [](const auto& r) { return r.status == 503; }, std::chrono::seconds(40));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503) << Log();
  EXPECT_EQ(ready->body, "{\"reason\":\"queue not connected\"}\n");
  EXPECT_EQ(ready->get_header_value("Content-Type"), "application/json");
  auto alive = client_->Get("/healthz");
  ASSERT_TRUE(alive);
  // Health must not follow the queue: the process is alive even while it cannot publish.
  EXPECT_EQ(alive->status, 200);

  link.Restore();
  ready = GetUntil(
      *client_, "/readyz", [](const auto& r) { return r.status == 200; }, std::chrono::seconds(40));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body << Log();
  auto page = client_->Get("/metrics");
  ASSERT_TRUE(page);
  // Shows that readiness came back through a new connection and not because the old one survived
  // the silence.
  EXPECT_GE(SampleValue(page->body, "rowcast_queue_reconnects_total{queue=\"mqtt\"}"), 1) << page->body;
}

}  // namespace
}  // namespace rowcast::testing
