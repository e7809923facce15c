// ServiceRun: the real rowcast binary as the platform runs it. platform-sim
// starts it with one Start configuration; it publishes to the MQTT broker the
// test names, logs JSON records at information level to a file and serves
// its metrics page on a free loopback port.
//
// Thread-safety: one thread uses an object at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "shared_broker.h"  // BrokerSettings
#include "sdk/mq/mq.h"
#include "platform_sim.h"

namespace rowcast::testing {

// A Start configuration of one table "t" whose rows belong to `devices`
// devices "d0", "d1", ... by their "dev" column, each row one sample of the
// integer data point "seq", read every `interval_s` seconds with `sql` from
// the data source of `source` (driverName and its connection settings).
nlohmann::json OneTableInstance(nlohmann::json source, const std::string& sql, int devices, int interval_s);

class ServiceRun {
 public:
  // Writes `instance` and the settings into `dir` and starts the sim and the
  // service; `qos` is the publishing QoS, `log_file` the log's path;
  // `buffer` with a directory keeps unsent messages there, and the MQTT
  // bufferSize is the broker config's.
  ServiceRun(const std::filesystem::path& dir, const nlohmann::json& instance, const mq::MQTTConfig& broker, int qos,
             const std::filesystem::path& log_file, const mq::BufferConfig& buffer = {});
  ~ServiceRun();  // SIGTERM, then the destructors' SIGKILL if it hangs
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  ChildProcess& process() { return *service_; }
  PlatformSim& sim() { return *sim_; }
  // The project its topics begin with: "data/<project>/t/<device>".
  const std::string& project() const { return project_; }

  // Kills the sim (SIGKILL, as a crash would) and starts a new one on the
  // same port with `args`.
  void RestartSim(std::vector<std::string> args);

  // A counter of table "t" on the metrics page, e.g.
  // "rowcast_table_rows_read_total"; -1 while the page does not answer.
  double TableFigure(const std::string& name);
  // Waits until `done` holds, polling every 100 ms and keeping the service's
  // pipes drained; false when `timeout` passed first.
  bool Await(const std::function<bool()>& done, std::chrono::seconds timeout);
  // The log file's text.
  std::string Log() const;
  // Records in the log whose text holds `text`.
  std::size_t CountInLog(const std::string& text) const;

 private:
  const std::string project_;
  std::filesystem::path log_file_;
  int metrics_port_ = 0;
  std::unique_ptr<PlatformSim> sim_;
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace rowcast::testing
