// rowcast: reads relational databases on configured intervals and publishes
// every device sample as one JSON message on the platform's message broker.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sdk/host/settings.h"
#include "sdk/host/startup.h"
#include "sqldriver/services/database_driver.h"
#include "sqldriver/services/cursor_command.h"
#include "sqldriver/preview/preview.h"

using namespace rowcast;

namespace {

// The database driver, with its own settings (preview, SQL client).
std::shared_ptr<services::DatabaseDriver> DatabaseDriverOf(const preview::PreviewOptions& settings) {
  services::DriverOptions options;
  options.sql = settings.sql;
  options.stateDir = settings.stateDir;
  // The preview service lives as long as the driver that starts it.
  auto preview = std::make_shared<preview::PreviewServer>(settings);
  options.previewServer = [preview] { return preview->ListenAndServe(); };
  return services::NewDatabaseDriver(std::move(options));
}

// The `state.dir` of the settings in `config`, loaded as the service loads them.
Result<std::string> StateDirOf(const std::string& config) {
  host::Options options;
  options.config = config;
  preview::PreviewOptions driver_settings;
  auto settings = host::LoadSettings(
      options, [&](const settings::KeyVisit& key) { preview::DescribeKeys(driver_settings, key); });
  if (!settings) return Fail(settings.error());
  return driver_settings.stateDir;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == services::kCursorCommand) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return services::CursorCommandMain(args, StateDirOf);
  }
  host::BlockHostSignals();
  auto options = host::ParseOptions(argc, argv);
  if (!options) return options.error();
  preview::PreviewOptions driver_settings;
  auto settings = host::LoadSettings(
      *options, [&](const settings::KeyVisit& key) { preview::DescribeKeys(driver_settings, key); });
  if (options->check) return host::CheckSettings(*options, settings, *services::NewDatabaseDriver());
  if (!settings) {
    host::PrintPlain(settings.error().text());
    return 1;
  }

  host::PrintPlain(std::string("版本:  ") + host::VERSION);
  auto app = host::NewApp(*options, *settings);
  app->Start(DatabaseDriverOf(driver_settings));
}
