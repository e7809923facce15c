// The driver host: the interfaces between the host and a driver, and the
// host object that runs a driver until the process is told to stop.
//
// Ownership: the entry point owns the App returned by NewApp and hands it the
// Driver; the App keeps both until the process exits (it never returns from
// Start). The host reads the process-wide settings `Cfg` (settings.h).
//
// Thread-safety: every App operation may be called from any driver task at
// any time, concurrently. The host calls the Driver's operations from one
// task per platform request, so they too run concurrently.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/value.h"
#include "sdk/entity/entity.h"

namespace rowcast::api {

class App;

// Header name to its values, as an HTTP request proxied by the platform has them.
using Headers = std::map<std::string, std::vector<std::string>>;

// What a driver implementation offers the host. A "result" is any value the
// host can write as JSON into the reply (null for none).
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<Value> BatchRun(const Context& ctx, App& app, const entity::BatchCommand& command) = 0;
  // `request` is the raw debug request as the platform sent it.
  virtual Result<Value> Debug(const Context& ctx, App& app, std::string_view request) = 0;
  virtual Result<Value> HttpProxy(const Context& ctx, App& app, const std::string& type, const Headers& header,
                                  std::string_view body) = 0;
  virtual Result<Value> Run(const Context& ctx, App& app, const entity::Command& command) = 0;
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  // `config` is the instance configuration document; may be called again
  // with a new one while running.
  virtual Status Start(const Context& ctx, App& app, std::string_view config) = 0;
  // Called once at shutdown, with a context without deadline.
  virtual Status Stop(const Context& ctx, App& app) = 0;
  virtual Result<Value> WriteTag(const Context& ctx, App& app, const entity::Command& command) = 0;
};

// What the host offers a driver.
class App {
 public:
  virtual ~App() = default;
  // Fetches a device record from the platform into `dest`.
  virtual Status FindDevice(const Context& ctx, const std::string& table, const std::string& id, Value& dest) = 0;
  virtual std::string GetProjectId() const = 0;
  // Driver log lines published for the platform; failures are dropped.
  virtual void LogDebug(const std::string& table, const std::string& id, const Value& message) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const Value& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const Value& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const Value& message) = 0;
  virtual Status RunLog(const Context& ctx, const entity::Log& log) = 0;
  // Runs the host with `driver` until SIGINT or SIGTERM, then stops the
  // driver, the session and the queue and ends the process with status 0.
  // Never returns.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
  virtual Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                                 const Map& data) = 0;
  virtual Status WriteEvent(const Context& ctx, const entity::Event& event) = 0;
  // Converts and publishes one sample.
  virtual Status WritePoints(const Context& ctx, const entity::Point& point) = 0;
  virtual Status WriteWarning(const Context& ctx, const entity::Warn& warn) = 0;
  virtual Status WriteWarningRecovery(const Context& ctx, const std::string& table, const std::string& id,
                                      const entity::WarnRecovery& recovery) = 0;
};

}  // namespace rowcast::api
