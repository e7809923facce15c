// Helpers for the database driver tests: a host stand-in that records what
// the driver hands it, the driver's log records, and SQLite database files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/api/driver.h"
#include "log_capture.h"

namespace rowcast::services::testing {

using namespace std::chrono_literals;

// The host as the driver sees it: WritePoints and LogError are recorded (the
// host's conversion and publishing are not under test here), the driver's
// metrics are registered with `registry`; the other services succeed and do
// nothing.
class RecordingApp final : public api::App {
 public:
  struct Sample {
    entity::Point point;
    std::string table_field;  // the log context's table of the WritePoints call
  };
  struct DriverLog {
    std::string table, id, message;
  };

  // Makes WritePoints fail with `error` (empty: succeed again).
  void FailWritesWith(std::string error);
  // Makes WritePoints wait until `release` returns true.
  void BlockWritesUntil(std::function<bool()> release);

  std::vector<Sample> samples() const;
  std::vector<DriverLog> driverLogs() const;
  // Waits until at least `n` samples were recorded; returns them.
  std::vector<Sample> WaitForSamples(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

  Status WritePoints(const Context& ctx, const entity::Point& point) override;
  void LogError(const std::string& table, const std::string& id, const Value& message) override;

  Status FindDevice(const Context&, const std::string&, const std::string&, Value&) override { return {}; }
  std::string GetProjectId() const override { return "p1"; }
  metrics::Registry* Metrics() override { return &registry; }
  void LogDebug(const std::string&, const std::string&, const Value&) override {}
  void LogInfo(const std::string&, const std::string&, const Value&) override {}
  void LogWarn(const std::string&, const std::string&, const Value&) override {}
  Status RunLog(const Context&, const entity::Log&) override { return {}; }
  [[noreturn]] void Start(std::shared_ptr<api::Driver>) override;
  Status UpdateTableData(const Context&, const std::string&, const std::string&, const Map&) override { return {}; }
  Status WriteEvent(const Context&, const entity::Event&) override { return {}; }
  Status WriteWarning(const Context&, const entity::Warn&) override { return {}; }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const entity::WarnRecovery&) override {
    return {};
  }

  metrics::Registry registry;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Sample> samples_;
  std::vector<DriverLog> logs_;
  std::string fail_with_;
  std::function<bool()> release_;
};

using rowcast::testing::LogCapture;
using rowcast::testing::Msg;
using rowcast::testing::MsgContains;

// Creates (or opens) the SQLite file `path` and runs `script` on it; throws on failure.
void SqliteExec(const std::string& path, const std::string& script);

}  // namespace rowcast::services::testing
