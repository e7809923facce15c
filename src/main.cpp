// rowcast: reads relational databases on configured intervals and publishes
// every device sample as one JSON message on the platform's message broker.
#include <cstdlib>
#include <memory>

#include "sdk/host/settings.h"
#include "sdk/host/startup.h"
#include "sqldriver/services/client.h"
#include "sqldriver/preview/preview.h"

using namespace rowcast;

namespace {

// The database driver, with its own settings (preview, SQL client).
std::shared_ptr<services::Client> NewDatabaseDriver(const services::PreviewOptions& settings,
                                                    const std::string& state_dir) {
  services::ClientOptions options;
  options.sql = settings.sql;
  options.stateDir = state_dir;
  // The preview service lives as long as the driver that starts it.
  auto preview = std::make_shared<services::PreviewServer>(settings);
  options.previewServer = [preview] { return preview->ListenAndServe(); };
  return services::NewClient(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  host::BlockHostSignals();
  auto options = host::ParseOptions(argc, argv);
  if (!options) return options.error();
  services::PreviewOptions driver_settings;
  std::string state_dir;
  auto settings = host::LoadSettings(*options, [&](const settings::KeyVisit& key) {
    services::DescribeKeys(driver_settings, key);
    key({"state.dir", "State.Dir", &state_dir, "state",
         "directory of the cursors of history tables (tables with an `incremental` block)"});
  });
  if (options->check) return host::CheckSettings(*options, settings, *services::NewClient());
  if (!settings) {
    host::PrintPlain(settings.error().text());
    return 1;
  }

  host::PrintPlain(std::string("版本:  ") + host::VERSION);
  auto app = host::NewApp(*options, *settings);
  app->Start(NewDatabaseDriver(driver_settings, state_dir));
}
