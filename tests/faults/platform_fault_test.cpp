// The platform killed while the service works on its Start, then started
// again: the session reopens and the new platform's Start is answered.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>

#include "publish_test_support.h"
#include "service_run.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kManyDevices = 50000;

TEST(PlatformFault, KilledWhileAStartIsInFlightTheSessionReopensAndTheNextStartIsAnswered) {
  TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "rows.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE r (dev TEXT, seq INTEGER); INSERT INTO r VALUES ('d0', 7);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const nlohmann::json source = {{"driverName", "sqlite3"}, {"filepath", dir / "rows.db"}};
  // The first Start names many devices, so that the service is still
  // decoding and resolving it when the platform dies right after sending it.
  ServiceRun run(dir.path(), OneTableInstance(source, "SELECT dev, seq FROM r", kManyDevices, 1),
                 host::testing::SharedBroker(), 0, dir / "service.log");
  host::testing::Subscriber subscriber("data/" + run.project() + "/#");
  // The service has taken the Start up and not answered it yet.
  ASSERT_TRUE(run.Await([&] { return run.CountInLog("收到的配置:") >= 1; }, 60s)) << run.sim().Dump();
  ASSERT_TRUE(run.sim().Matching(Reply("StartStream", "start-1")).empty())
      << "the Start was answered before the platform was killed";

  // The platform that comes back starts the service with one device.
  std::ofstream(dir / "small.json") << OneTableInstance(source, "SELECT dev, seq FROM r", 1, 1).dump();
  run.RestartSim({"--start-config", dir / "small.json"});

  const auto reply = run.sim().WaitFor(Reply("StartStream", "start-1"), 0, 120s);
  ASSERT_TRUE(reply) << run.sim().Dump() << run.Log();
  EXPECT_EQ((*reply)["result"], (Json{{"code", 200}, {"error", ""}, {"result", nullptr}}));
  const auto samples = subscriber.WaitFor(1, 60s);
  ASSERT_FALSE(samples.empty()) << run.Log();
  EXPECT_NE(samples.front().payload.find("\"seq\":7"), std::string::npos) << samples.front().payload;
  std::printf("faults: platform killed during a Start: the new platform's Start answered %s, samples flow again\n",
              (*reply)["result"].dump().c_str());
}

}  // namespace
}  // namespace rowcast::testing
