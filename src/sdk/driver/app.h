// The driver host: the interfaces between the host and a driver, and the
// host object that runs a driver until the process is told to stop.
//
// Ownership: the entry point owns the App returned by NewApp and hands it the
// Driver; the App keeps both until the process exits (it never returns from
// Start). The host reads the process-wide settings `Cfg` (settings.h).
#pragma once

#include <memory>
#include <string>

#include "sdk/base/context.h"
#include "sdk/base/error.h"

namespace rowcast::driver {

class App;

// What a driver implementation offers the host.
class Driver {
 public:
  virtual ~Driver() = default;
  // Called once at shutdown, with a context without deadline.
  virtual Status Stop(const Context& ctx, App& app) = 0;
};

// What the host offers a driver.
class App {
 public:
  virtual ~App() = default;
  virtual std::string GetProjectId() const = 0;
  // Runs the host with `driver` until SIGINT or SIGTERM, then stops the
  // driver, cleans up and ends the process with status 0. Never returns.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
};

// Checks the identity settings, initialises the logger from `Cfg.Log` and
// builds the host. A bad start ends the process with status 1 and the
// reason on standard error. REQUIRES: BlockStopSignals ran first.
std::unique_ptr<App> NewApp();

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so that Start can wait for them synchronously. Call first thing
// in main, before any thread exists.
void BlockStopSignals();

// Writes one line to standard error through the plain process logger: local
// "year/month/day hour:minute:second", a space, then `text`.
void PrintPlain(const std::string& text);

}  // namespace rowcast::driver
