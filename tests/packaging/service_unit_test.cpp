// packaging/rowcast.service passes systemd's own check. The check insists
// that the program exists, so the copy it reads runs the service binary of
// this build; every other line is the shipped unit's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace rowcast::testing {
namespace {

TEST(ServiceUnitTest, SystemdAnalyzeVerifiesTheUnitWithoutAComment) {
  std::ifstream in(std::string(ROWCAST_SOURCE_DIR) + "/packaging/rowcast.service");
  std::stringstream unit;
  unit << in.rdbuf();
  ASSERT_NE(unit.str().find("ExecStart=/usr/local/bin/rowcast "), std::string::npos) << unit.str();
  std::string text = unit.str();
  const std::string shipped = "/usr/local/bin/rowcast";
  for (std::size_t at = text.find(shipped); at != std::string::npos; at = text.find(shipped, at + 1)) {
    text.replace(at, shipped.size(), BuildDir() + "/rowcast");
  }
  TempDir dir;
  std::ofstream(dir / "rowcast.service") << text;

  ChildProcess verify({"/usr/bin/systemd-analyze", "verify", "--man=no", dir / "rowcast.service"});
  EXPECT_EQ(verify.Wait(), 0) << verify.err();
  // A misspelt or unknown setting is only a warning to systemd: here it fails.
  EXPECT_EQ(verify.err(), "");
  EXPECT_EQ(verify.out(), "");
}

}  // namespace
}  // namespace rowcast::testing
