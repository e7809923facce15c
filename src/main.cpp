// rowcast: reads relational databases on configured intervals and publishes
// every device sample as one JSON message on the platform's message broker.
#include <cstdlib>

#include "sdk/host/settings.h"
#include "sdk/host/startup.h"

using namespace rowcast::host;

int main(int argc, char** argv) {
  BlockStopSignals();
  auto options = ParseOptions(argc, argv);
  if (!options) return options.error();
  auto settings = LoadSettings(*options);
  if (!settings) {
    PrintPlain(settings.error().text());
    return 1;
  }
  Cfg = std::move(*settings);

  PrintPlain(std::string("版本:  ") + VERSION);
  auto app = NewApp();
  // The database driver is created here and handed to the host once it exists.
  app->Start(nullptr);
}
