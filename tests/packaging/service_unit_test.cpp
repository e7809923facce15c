// packaging/rowcast.service passes systemd's own check and keeps its
// exposure low by systemd's own measure. The checks insist that the program
// exists, so the copy they read runs the service binary of this build; every
// other line is the shipped unit's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

constexpr const char* kShippedBinary = "/usr/bin/rowcast";

std::string ShippedUnit() {
  std::ifstream in(std::string(ROWCAST_SOURCE_DIR) + "/packaging/rowcast.service");
  std::stringstream unit;
  unit << in.rdbuf();
  return unit.str();
}

// The shipped unit, running this build's binary, written into `dir`.
std::string UnitOfThisBuild(const TempDir& dir) {
  std::string text = ShippedUnit();
  const std::string shipped = kShippedBinary;
  for (std::size_t at = text.find(shipped); at != std::string::npos; at = text.find(shipped, at + 1)) {
    text.replace(at, shipped.size(), BuildDir() + "/rowcast");
  }
  std::ofstream(dir / "rowcast.service") << text;
  return dir / "rowcast.service";
}

TEST(ServiceUnitTest, SystemdAnalyzeVerifiesTheUnitWithoutAComment) {
  ASSERT_NE(ShippedUnit().find(std::string("ExecStart=") + kShippedBinary + " "), std::string::npos) << ShippedUnit();
  TempDir dir;
  ChildProcess verify({"/usr/bin/systemd-analyze", "verify", "--man=no", UnitOfThisBuild(dir)});
  EXPECT_EQ(verify.Wait(), 0) << verify.err();
  // A misspelt or unknown setting is only a warning to systemd: here it fails.
  EXPECT_EQ(verify.err(), "");
  EXPECT_EQ(verify.out(), "");
}

TEST(ServiceUnitTest, TellsSystemdWhenReadyAndIsWatched) {
  const std::string unit = ShippedUnit();
  for (const char* line : {"\nType=notify\n", "\nWatchdogSec=60s\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
}

TEST(ServiceUnitTest, ExposureIsAtMostOnePointFive) {
  TempDir dir;
  // The threshold is on systemd's scale of 0 to 100: 15 is the 1.5 it prints.
  ChildProcess security({"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager", "--threshold=15",
                         UnitOfThisBuild(dir)});
  EXPECT_EQ(security.Wait(), 0) << security.out() << security.err();
  EXPECT_NE(security.out().find("Overall exposure level for rowcast.service:"), std::string::npos) << security.out();
}

}  // namespace
}  // namespace rowcast::testing
