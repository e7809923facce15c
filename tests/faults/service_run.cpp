/*
 * Runs the service binary against a simulated platform and a given broker, and lets a test watch
 * it through its metrics page and log file. The constructor writes the instance, starts the
 * simulator with it, writes a configuration naming the simulator's port, and starts the service
 * last. Tests then poll with Await, whose conditions can use TableFigure and CountInLog.
 */
#include "service_run.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <httplib.h>

#include "metrics_page.h"
#include "ports.h"
#include "wait_until.h"

namespace rowcast::testing {

using namespace std::chrono_literals;

nlohmann::json OneTableInstance(nlohmann::json source, const std::string& sql, int devices, int interval_s) {
  // Made an array explicitly, so that zero devices give [] and not null. Two devices give d0 and
  // d1, the names MakeRows also uses.
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < devices; ++i) ids.push_back({{"id", "d" + std::to_string(i)}});
  // source is a copy, so the caller's object does not gain these two keys.
  source["logicalUid"] = "dev";
  source["interval"] = interval_s;
  return {{"id", "faults"},
          {"device", {{"settings", source}}},
          {"tables", {{{"id", "t"},
                       {"device", {{"tags", {{{"id", "seq"}, {"name", "seq"}, {"columnName", "seq"}}}},
                                   {"settings", {{"sql", sql}}}}},
                       {"devices", ids}}}}};
}

ServiceRun::ServiceRun(const std::filesystem::path& dir, const nlohmann::json& instance,
                       const mq::MQTTConfig& broker, int qos, const std::filesystem::path& log_file,
                       const mq::BufferConfig& buffer)
    : project_("faults" + std::to_string(::getpid())), log_file_(log_file), metrics_port_(FreeLoopbackPort()) {
  std::ofstream(dir / "instance.json") << instance.dump();
  // The simulator comes before the configuration file because its port is written there, and after
  // instance.json because it is given that path.
  sim_ = std::make_unique<PlatformSim>(std::vector<std::string>{"--start-config", (dir / "instance.json").string()});
  // A short keep-alive and connect timeout: a broker that went away is
  // noticed and dialled again within seconds.
  std::ofstream(dir / "config.yaml")
      << "serviceId: faults\nproject: " << project_ << "\ndriver: {id: sqlfeed, name: faults}\n"
      << "driverGrpc: {host: 127.0.0.1, port: " << sim_->port() << ", waitTime: 200ms}\n"
      << "log: {level: 4, format: json, output: file, outputFile: " << log_file.string() << "}\n"
      << "mq: {buffer: {dir: " << nlohmann::json(buffer.Dir).dump() << ", maxBytes: " << buffer.MaxBytes
      << ", whenFull: " << buffer.WhenFull << "}, mqtt: {host: " << broker.Host << ", port: " << broker.Port
      << ", qos: " << qos << ", bufferSize: " << broker.BufferSize
      << ", keepAlive: 5, connectTimeout: 2, password: " << nlohmann::json(broker.Password).dump() << "}}\n"
      << "preview: {address: \"127.0.0.1:0\"}\n"
      << "metrics: {address: \"127.0.0.1:" << metrics_port_ << "\"}\n"
      << "state: {dir: " << (dir / "state").string() << "}\n";
  // The configuration stream was a temporary, closed at the end of its statement, so the file is
  // complete when the service starts.
  service_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{BuildDir() + "/rowcast", "--config", dir.string()});
}

ServiceRun::~ServiceRun() {
  // This body runs before any member is destroyed, so the simulator still exists while the service
  // shuts down.
  service_->Signal(SIGTERM);
  service_->Wait(60s);
}

void ServiceRun::RestartSim(std::vector<std::string> args) {
  const int port = sim_->port();
  // The port is read first because the running service's configuration names it. The old simulator
  // is destroyed before the new one is built; a plain assignment would have both alive on one
  // port.
  sim_.reset();
  sim_ = std::make_unique<PlatformSim>(std::move(args), port);
}

double ServiceRun::TableFigure(const std::string& name) {
  httplib::Client client("127.0.0.1", metrics_port_);
  client.set_read_timeout(10s);
  auto page = client.Get("/metrics");
  // -1 lies below any count, so a wait for a counter to reach a figure simply looks again.
  if (!page || page->status != 200) return -1;
  // The label matches the table id "t" that OneTableInstance sets.
  return SampleValue(page->body, name + "{table=\"t\"}");
}

bool ServiceRun::Await(const std::function<bool()>& done, std::chrono::seconds timeout) {
  return WaitUntil(
      [&] {
        service_->out(), service_->err();  // a full pipe would stop the service
        return done();
      },
      timeout, 100ms);
}

std::string ServiceRun::Log() const {
  // The whole file is read afresh at each call; one that does not exist yet gives "".
  std::ifstream in(log_file_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t ServiceRun::CountInLog(const std::string& text) const {
  const std::string log = Log();
  std::size_t n = 0;
  // Occurrences are counted, not lines, and the search moves on by one character, so overlapping
  // matches count too: "aa" is found twice in "aaa".
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace rowcast::testing
