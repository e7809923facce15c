// The disk of the service's log full: the service keeps publishing, its log
// records are dropped meanwhile, and logging goes on once there is room.
// The disk is a small tmpfs mounted on the test's own log directory, which
// needs root (CAP_SYS_ADMIN).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "publish_test_support.h"
#include "service_run.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tmpfs of `size` mounted on `dir` while the object lives.
class SmallDisk {
 public:
  SmallDisk(fs::path dir, const char* size) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes a file until the disk refuses more.
  void Fill() {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {}
    // The last bytes: what is left is smaller than a block.
    filler.clear();
    while (filler.put('x') && filler.flush()) {}
  }
  void Free() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(LogDiskFull, TheServiceKeepsPublishingDropsRecordsAndLogsAgainWhenThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  SmallDisk disk(dir / "log", "512k");
  ASSERT_TRUE(disk.mounted()) << "mount tmpfs: " << std::strerror(errno);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "rows.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE r (dev TEXT, seq INTEGER); INSERT INTO r VALUES ('d0', 1), ('d1', 2);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ServiceRun run(dir.path(),
                 OneTableInstance({{"driverName", "sqlite3"}, {"filepath", dir / "rows.db"}}, "SELECT dev, seq FROM r",
                                  2, 1),
                 host::testing::SharedBroker(), 0, dir.path() / "log" / "service.log");
  host::testing::Subscriber subscriber("data/" + run.project() + "/#");
  const auto logged_runs = [&] { return run.CountInLog("执行sql="); };
  ASSERT_TRUE(run.Await([&] { return logged_runs() >= 2; }, 120s)) << run.Log();

  disk.Fill();
  // The log file's last page still takes a few records; once a run has
  // passed without the file growing, no more fit.
  const auto log_size = [&] { return fs::file_size(dir.path() / "log" / "service.log"); };
  for (auto size = log_size();; size = log_size()) {
    const double runs = run.TableFigure("rowcast_table_runs_total");
    ASSERT_TRUE(run.Await([&] { return run.TableFigure("rowcast_table_runs_total") >= runs + 1; }, 60s)) << run.Log();
    if (log_size() == size) break;
  }
  const std::size_t logged_when_full = logged_runs();
  const double runs_when_full = run.TableFigure("rowcast_table_runs_total");
  const std::size_t received_when_full = subscriber.Settle(0ms).size();
  // Five more runs publish their two samples each while no record fits.
  ASSERT_TRUE(run.Await([&] { return run.TableFigure("rowcast_table_runs_total") >= runs_when_full + 5; }, 120s))
      << run.Log();
  const double runs_while_full = run.TableFigure("rowcast_table_runs_total") - runs_when_full;
  const std::size_t received_while_full = subscriber.WaitFor(received_when_full + 10, 60s).size() - received_when_full;
  const std::size_t logged_while_full = logged_runs() - logged_when_full;
  EXPECT_GE(received_while_full, 10u);
  EXPECT_EQ(logged_while_full, 0u) << run.Log();

  disk.Free();
  EXPECT_TRUE(run.Await([&] { return logged_runs() > logged_when_full; }, 120s)) << run.Log();
  // What was written is whole records, one a line: none cut off where the
  // disk ran out, none run into the next.
  std::istringstream lines(run.Log());
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  std::printf("faults: log disk full: %.0f runs, %zu samples received while full, %zu of their records logged; "
              "logging resumed with room\n",
              runs_while_full, received_while_full, logged_while_full);
}

}  // namespace
}  // namespace rowcast::testing
