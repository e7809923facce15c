// Host: the host object `app`, the one implementation of App, and the
// composition root of the SDK: it puts the two routes of a sample together
// and lives until the process ends.
//
// It owns the message queue and its clean-up; the Publisher, the route out
// (points, alarms, driver logs: sdk/publish/), to which the publishing App
// operations forward; the platform session, the route in (sdk/platform/), to
// which the unary platform requests forward; the device-to-table cache and
// the group id that both routes share; and the metrics registry with, when
// `metrics.address` is set, its listener (MetricsListener).
// Its own operations are over two files: host.cpp (start-up, shutdown and
// the forwarding) and standalone.cpp (runs configured from a file instead of
// the platform).
//
// Start runs the host one of three ways: with the platform session (the
// default); standalone, configured from an instance configuration file that
// SIGHUP reads again, with no session; or as a dry run, which runs every
// acquisition of the file once and ends the process.
//
// The host settings are handed to it at construction and stay read-only;
// each route gets the record of what it reads of them. The group id starts as
// the settings give it and a Start configuration may replace it (SharedText).
//
// Thread-safety: see App. Members are set in the constructor and in Start
// (before any task that reads them exists) and are read-only afterwards,
// except for the caches and the group id, which are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk/api/driver.h"
#include "sdk/base/shared_text.h"
#include "sdk/host/host_metrics.h"
#include "sdk/host/metrics_listener.h"
#include "sdk/host/profiling.h"
#include "sdk/host/settings.h"
#include "sdk/platform/config_cache.h"
#include "sdk/publish/publisher.h"

namespace rowcast::mq {
class MQ;
}

namespace rowcast::platform {
class Session;
}

namespace rowcast::host {

// Where a host without the platform takes its instance configuration.
struct LocalInstance {
  std::string file;   // the instance configuration file
  bool once = false;  // dry run: every acquisition once, then the process ends
};

class Host final : public api::App {
 public:
  // Runs with the settings `config`. `mq` may be null while no queue back end
  // is wired in; publishing then fails with a clear error. With `local` the
  // host runs without the platform, configured from its file.
  Host(Config config, std::shared_ptr<mq::MQ> mq, std::function<void()> clean,
       std::optional<LocalInstance> local = std::nullopt);
  ~Host() override;

  Status FindDevice(const Context& ctx, const std::string& table, const std::string& id, Value& dest) override;
  std::string GetProjectId() const override;
  metrics::Registry* Metrics() override { return &registry_; }
  void LogDebug(const std::string& table, const std::string& id, const Value& message) override;
  void LogError(const std::string& table, const std::string& id, const Value& message) override;
  void LogInfo(const std::string& table, const std::string& id, const Value& message) override;
  void LogWarn(const std::string& table, const std::string& id, const Value& message) override;
  Status RunLog(const Context& ctx, const entity::Log& log) override;
  [[noreturn]] void Start(std::shared_ptr<api::Driver> driver) override;
  Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                         const Map& data) override;
  Status WriteEvent(const Context& ctx, const entity::Event& event) override;
  // Not reentrant (Publisher::WritePoints).
  Status WritePoints(const Context& ctx, const entity::Point& point) override;
  Status WaitPublished(const Context& ctx) override;
  Status WriteWarning(const Context& ctx, const entity::Warn& warn) override;
  Status WriteWarningRecovery(const Context& ctx, const std::string& table, const std::string& id,
                              const entity::WarnRecovery& recovery) override;

  // Publishes a driver log line under "logs" and `topic`; failures are dropped.
  void Log(const std::string& topic, const Value& message);

  // The device-to-table cache that the Start stream fills.
  platform::ConfigCache& config_cache() { return config_cache_; }
  // The settings the host runs with.
  const Config& config() const { return config_; }
  // The group id: the settings' until a Start configuration replaces it.
  SharedText& group() { return group_; }

  // Keeps `driver` and creates and starts the platform session (the first
  // step of Start; on its own for tests). REQUIRES: called once.
  void StartSession(std::shared_ptr<api::Driver> driver);
  // The platform session; null before StartSession.
  platform::Session* session() { return session_.get(); }

 private:
  // Reads the instance file and starts (or restarts) the driver with it; a
  // file that cannot be read, or is refused, is logged and starts nothing.
  void StartFromFile();
  // The dry run: the driver's RunOnce on the instance file, then the end of
  // the process with status 0 when it succeeded, 1 otherwise.
  [[noreturn]] void RunOnceAndExit();
  // Serves the metrics and health pages on `address`; a failure is logged and changes nothing else.
  void StartMetricsListener(const std::string& address);

  const Config config_;
  SharedText group_;  // the group id: config_.GroupID until a Start replaces it
  std::shared_ptr<mq::MQ> mq_;
  std::function<void()> clean_;
  const std::optional<LocalInstance> local_;
  platform::ConfigCache config_cache_;
  publish::Publisher publisher_;
  std::shared_ptr<api::Driver> driver_;
  std::unique_ptr<ProfilingListener> profiling_;
  std::unique_ptr<platform::Session> session_;  // the platform session; set by StartSession
  metrics::Registry registry_;
  std::shared_ptr<HostMetrics> host_metrics_;
  metrics::Registry::Registration host_metrics_registration_;
  // Last: stops serving before what it reads goes.
  std::unique_ptr<MetricsListener> metrics_listener_;
};

}  // namespace rowcast::host
