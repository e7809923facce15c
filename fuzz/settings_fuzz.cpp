// Settings: the input up to the first NUL byte is the settings file, what
// follows it sets environment variables (one NAME=value a line). Both go
// through LoadSettings as at start-up, with the database driver's keys
// beside the host's; loaded settings are then formatted as the start-up log
// line shows them.
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "sdk/host/settings.h"
#include "sqldriver/preview/preview.h"
#include "temp_dir.h"

namespace {

using rowcast::fuzz::SplitAtNul;

// The directory of the settings file, the same for every input.
const rowcast::testing::TempDir& Dir() {
  static const rowcast::testing::TempDir dir;
  return dir;
}

// The environment variables of one input, unset again when it is done.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string_view lines) {
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      const std::string_view line = lines.substr(0, end);
      lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
      const std::size_t eq = line.find('=');
      if (eq == 0 || eq == std::string_view::npos) continue;
      std::string name(line.substr(0, eq));
      if (::setenv(name.c_str(), std::string(line.substr(eq + 1)).c_str(), 1) == 0) names_.push_back(std::move(name));
    }
  }
  ~ScopedEnv() {
    for (const std::string& name : names_) ::unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::string> names_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, env] = SplitAtNul(rowcast::fuzz::Text(data, size));
  {
    std::ofstream out(Dir() / "config.yaml", std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  const ScopedEnv vars(env);
  rowcast::host::Options options;
  options.config = Dir().path().string();
  rowcast::preview::PreviewOptions driver;
  const auto driver_keys = [&driver](const rowcast::settings::KeyVisit& key) {
    rowcast::preview::DescribeKeys(driver, key);
  };
  if (rowcast::Result<rowcast::host::Config> config = rowcast::host::LoadSettings(options, driver_keys))
    (void)rowcast::host::FormatSettings(*config);
  return 0;
}
