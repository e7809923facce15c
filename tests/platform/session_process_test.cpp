// The service binary's platform session seen from platform-sim: the database
// driver started and stopped with the session, the preview service it opens,
// a platform killed under load and started again, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "ports.h"
#include "session_fixture.h"
#include "session_sim.h"
#include "test_servers.h"
#include "wait_until.h"

namespace rowcast::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built service as a child process against a sim in the test's own process space of
// helpers. StartSim has to come before StartHost, because the settings file takes its port from
// sim_->port().
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test programs running side by side apart. Tests inside one program get the
    // same path, so TearDown has to remove the directory before the next SetUp.
    dir_ = fs::temp_directory_path() / ("rowcast-session-process-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The host is released before the sim it is connected to, and both before the directory that
    // holds its settings and log.
    host_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }

  // The expected identity has to match what StartHost writes to config.yaml: s1, p1, d1 and 驱动1.
  // Extra arguments are appended after it, and a port is passed when a second sim must take the
  // place of the first.
  void StartSim(std::vector<std::string> args = {}, int port = 0) {
    std::vector<std::string> all{"--expect-service", "s1",  "--expect-project",     "p1",
                                 "--expect-driver",  "d1",  "--expect-driver-name", "驱动1"};
    all.insert(all.end(), args.begin(), args.end());
    sim_ = std::make_unique<PlatformSim>(all, port);
  }

  // The service with its settings pointing at the sim and the test broker.
  void StartHost(const std::string& extra_settings = "", std::map<std::string, std::string> env = {}) {
    const BrokerAddress broker = TestServers::FromEnvironment().mqtt();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child that reads it is started. extra_settings goes in last and has to be
    // top-level YAML.
    std::ofstream(dir_ / "config.yaml")
        << "serviceId: s1\nproject: p1\ndriver: {id: d1, name: 驱动1}\n"
        << "driverGrpc: {host: 127.0.0.1, port: " << sim_->port()
        << ", waitTime: 200ms, health: {requestTime: 2s, retry: 1}}\n"
        << "log: {level: 5, format: json, output: file, outputFile: " << (dir_ / "host.log").string() << "}\n"
        << "mq: {mqtt: {host: " << broker.host << ", port: " << broker.port << ", password: " << broker.password
        << "}}\n"
        << extra_settings;
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{BuildDir() + "/rowcast", "--config", dir_.string()},
                                           ChildOptions{.env = std::move(env)});
  }

  // Events are searched from the mark `from`; the default 0 takes in everything the current sim
  // has recorded. A failure prints the host's log and stderr, since the reason lies in the other
  // process.
  void WaitForAllStreams(std::size_t from = 0) {
    for (const auto& stream : kAllStreams)
      ASSERT_TRUE(sim_->WaitFor(StreamOpen(stream), from)) << stream << "\n" << Log() << host_->err();
  }

  // The host's log: a file, so a full pipe can never hold the host up.
  std::string Log() {
    // Gives what has been written so far, or an empty string while the file does not exist yet.
    // For the complete log, call it after host_->Wait().
    std::ifstream in(dir_ / "host.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::unique_ptr<PlatformSim> sim_;
  std::unique_ptr<ChildProcess> host_;
};

TEST_F(ProcessTest, TheServiceStartsItsDatabaseDriverAndStopsItBeforeTheSession) {
  StartSim({"--start-config", std::string(ROWCAST_SOURCE_DIR) + "/examples/instance.json"});
  StartHost();
  WaitForAllStreams();
  auto start = sim_->WaitFor(Reply("StartStream", "start-1"));
  ASSERT_TRUE(start);
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ((*start)["result"], (Json{{"code", 200}, {"error", ""}, {"result", nullptr}}));
  for (const auto& open : sim_->Matching(Event("stream-open"))) EXPECT_TRUE(open["metadataOk"].get<bool>());

  // Marked before the signal, so a closing that follows at once still lies behind the mark and is
  // found.
  const std::size_t from = sim_->mark();
  host_->Signal(SIGTERM);
  // Exit code 0 shows that the signal was handled; a process ended by SIGTERM itself would not
  // exit normally.
  EXPECT_EQ(host_->Wait(), 0);
  for (const auto& stream : kAllStreams) EXPECT_TRUE(sim_->WaitFor(StreamClosed(stream), from)) << stream;
  // The driver is stopped once, and before the session.
  const std::string log = Log();
  const std::size_t driver_stop = log.find("\"msg\":\"stop ...\"");
  ASSERT_NE(driver_stop, std::string::npos) << log;
  // The second search begins one character past the first hit, so npos here means there was
  // exactly one stop line.
  EXPECT_EQ(log.find("\"msg\":\"stop ...\"", driver_stop + 1), std::string::npos) << log;
  EXPECT_LT(driver_stop, log.find("\"msg\":\"停止驱动管理连接\"")) << log;
}

TEST_F(ProcessTest, TheFirstStartOpensThePreviewServiceBehindItsKey) {
  const std::string key = "k3y-of-the-preview";
  // The port is chosen here because both the host's settings and the client below need the same
  // number.
  const int port = FreeLoopbackPort();
  StartSim({"--start-config", std::string(ROWCAST_SOURCE_DIR) + "/examples/instance.json"});
  StartHost("preview: {address: \"127.0.0.1:" + std::to_string(port) + "\"}\n", {{"PREVIEW.APIKEY", key}});
  WaitForAllStreams();
  ASSERT_TRUE(sim_->WaitFor(Reply("StartStream", "start-1")));

  std::ofstream(dir_ / "preview.db");  // an empty file is an empty SQLite database
  httplib::Client client("127.0.0.1", port);
  // In SQL a doubled quote inside a literal stands for one quote, so 'it''s' is expected back as
  // it's.
  const Json settings = {{"driverName", "sqlite3"},
                         {"filepath", (dir_ / "preview.db").string()},
                         {"sql", "SELECT 1 AS one, 'it''s' AS t"}};
  auto post = [&] {
    return client.Post("/sqlFeed/preview", {{"Authorization", "Bearer " + key}}, settings.dump(), "application/json");
  };
  // The service comes up on its own thread once the start has succeeded.
  httplib::Result reply = post();
  // Polls until a reply of whatever status arrives: an empty Result means the connection failed
  // and is tried again every 100 ms, for up to 20 s. The status is checked afterwards.
  WaitUntil([&] { return reply || (reply = post()); }, std::chrono::seconds(20), std::chrono::milliseconds(100));
  ASSERT_TRUE(reply) << Log();
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(Json::parse(reply->body), (Json::array({{{"one", 1}, {"t", "it's"}}})));

  // The same body without the Authorization header: the service has to answer with 401, not drop
  // the connection.
  auto refused = client.Post("/sqlFeed/preview", settings.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  host_->Signal(SIGTERM);
  EXPECT_EQ(host_->Wait(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("/sqlFeed/preview"), std::string::npos) << log;  // the access lines
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

TEST_F(ProcessTest, PlatformKilledUnderLoadAndStartedAgainIsReconnected) {
  StartSim();
  StartHost();
  WaitForAllStreams();
  // Leaves 100 requests under way, 50 on each stream. The proxy headers are the single character
  // {, which is not complete JSON, so the error path is under load as well.
  for (int i = 0; i < 50; ++i) {
    const std::string id = "r" + std::to_string(i);
    sim_->Command("send RunStream {\"request\":\"" + id + "\",\"command\":\"" + Base64("x") + "\"}");
    sim_->Command("send HttpProxyStream {\"request\":\"" + id + "\",\"headers\":\"" + Base64("{") + "\"}");
  }
  // Read before the sim is destroyed. The running host keeps the address from its config.yaml, so
  // the second sim has to listen on the same port to be found.
  const int port = sim_->port();
  sim_.reset();  // killed with requests in flight
  StartSim({}, port);
  // sim_ is a new object by now, so the opened streams seen here are the host's reconnections.
  WaitForAllStreams();
  ASSERT_TRUE(sim_->WaitForCount(Event("health"), 1));

  // Sent through the retrying helper, because a stream may still close and open again while the
  // host settles.
  auto reply =
      SendAndWaitForReply(*sim_, "RunStream", "again", R"({"request":"again","command":")" + Base64("x") + "\"}");
  ASSERT_TRUE(reply) << "sim events:\n" << sim_->Dump() << "host log:\n" << Log();
  EXPECT_EQ((*reply)["result"], (Json{{"code", 200}, {"error", ""}, {"result", nullptr}}));

  host_->Signal(SIGTERM);
  EXPECT_EQ(host_->Wait(), 0) << host_->err();
}

}  // namespace
}  // namespace rowcast::testing
