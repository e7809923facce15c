// Jobs whose database server goes silent: the driver reaches the MariaDB and
// PostgreSQL servers of scripts/services.sh across a link that the test takes
// down, so that every packet is dropped, as when the server's host vanishes.
#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver_test_support.h"
#include "netns_link.h"
#include "wait_until.h"
#include "../sql/sql_test_support.h"
#include "sqldriver/services/database_driver.h"

namespace rowcast::services {
namespace {

using namespace testing;
using rowcast::testing::WaitUntil;

struct Job {
  std::string table, device, kind, statement;
  sql::Endpoint server;
};

nlohmann::ordered_json TableOf(const Job& job, const std::string& host, int port) {
  const sql::Endpoint& s = job.server;
  return {{"id", job.table},
          {"device",
           {{"tags", {{{"id", "v"}, {"columnName", "v"}}}},
            {"settings",
             {{"logicalUid", "dev"}, {"driverName", job.kind}, {"ip", host}, {"port", port}, {"username", s.user},
              {"password", s.password}, {"dbName", s.database}, {"sql", job.statement}, {"interval", 1}}}}},
          {"devices", {{{"id", job.device}}}}};
}

std::size_t SamplesOf(const RecordingApp& app, const std::string& device) {
  const auto samples = app.samples();
  return static_cast<std::size_t>(
      std::count_if(samples.begin(), samples.end(), [&](const auto& s) { return s.point.ID == device; }));
}

// Whether the job's server is working on its statement now (asked directly,
// not across the link).
bool AtServer(const Job& job) {
  const auto pool = sql::testing::OpenFields(job.kind, job.server);
  std::string quoted = job.statement;
  for (std::size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2))
    quoted.insert(at, 1, '\'');
  const std::string count =
      job.kind == "postgres"
          ? fmt::format("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '{}'", quoted)
          : fmt::format("SELECT count(*) FROM information_schema.processlist WHERE info = '{}'", quoted);
  return sql::testing::QueryAll(*pool, count).rows.at(0).at(0) != Value(std::int64_t{0});
}

// The time left until `deadline`, for a wait that shares it with others.
std::chrono::milliseconds Until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

// Each statement takes two seconds, so that the link goes silent while the
// server is working on it: the client has sent everything and waits, and only
// keepalive can tell that nobody is there any more.
TEST(SilentServer, TheRunUnderWayFailsWithinAMinuteAndALaterTickReadsAgain) {
  const std::vector<Job> jobs = {
      {"pg", "P", "postgres", "SELECT 'P' AS dev, 1 AS v FROM pg_sleep(2)", sql::testing::PostgresServer()},
      {"my", "M", "mysql", "SELECT 'M' AS dev, 1 + SLEEP(2) AS v", sql::testing::MysqlServer()},
  };
  rowcast::testing::NetnsLink link;
  LogCapture log{logger::DebugLevel};
  RecordingApp app;
  nlohmann::ordered_json doc = {{"tables", nlohmann::ordered_json::array()}};
  for (const Job& job : jobs) doc["tables"].push_back(TableOf(job, link.address(), link.Forward(job.server.port)));
  auto client = NewDatabaseDriver();
  ASSERT_TRUE(client->Start(Context(), app, doc.dump()).has_value());

  const auto runs_begun = [&](const Job& job) {
    return log.Matching(Msg(fmt::format("设备表={},执行sql={}", job.table, job.statement))).size();
  };
  // A first run of each has read across the link, and a second one is under way.
  for (const Job& job : jobs) {
    ASSERT_TRUE(WaitUntil([&] { return SamplesOf(app, job.device) >= 1 && runs_begun(job) >= 2; }, 30s, 100ms))
        << job.table;
  }
  // The statements have reached the servers.
  for (const Job& job : jobs) ASSERT_TRUE(WaitUntil([&] { return AtServer(job); }, 30s, 50ms)) << job.table;
  link.Silence();

  // About a minute of keepalive; the kernel's defaults would take hours.
  const auto deadline = std::chrono::steady_clock::now() + 100s;
  for (const Job& job : jobs) {
    const std::string failed = fmt::format("设备表={},执行sql={},查询失败:", job.table, job.statement);
    EXPECT_TRUE(WaitUntil([&] { return log.Text().find(failed) != std::string::npos; }, Until(deadline), 100ms))
        << failed;
  }

  link.Restore();
  std::vector<std::size_t> before;
  for (const Job& job : jobs) before.push_back(SamplesOf(app, job.device));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_TRUE(WaitUntil([&] { return SamplesOf(app, jobs[i].device) > before[i]; }, 40s, 100ms)) << jobs[i].table;
  }
  client.reset();
}

}  // namespace
}  // namespace rowcast::services
