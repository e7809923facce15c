// The notices the service sends systemd as a Type=notify unit with a
// watchdog, read as systemd reads them: datagrams on the socket that
// NOTIFY_SOCKET names. READY=1 once it has started, WATCHDOG=1 again and
// again while it runs (at least twice per period that WATCHDOG_USEC gives),
// STOPPING=1 on the stop signal, with the platform and standalone alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform_sim.h"
#include "child_process.h"
#include "sdk/base/unique_fd.h"
#include "temp_dir.h"
#include "test_servers.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram socket bound at `path`, as the service manager's own.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
  }

  // Reads notices until one is `state`; false when none was by `deadline`.
  bool WaitFor(const std::string& state, Clock::time_point deadline) {
    for (;;) {
      std::optional<std::string> notice = Next(deadline);
      if (!notice) return false;
      seen_.push_back(*notice);
      if (*notice == state) return true;
    }
  }

  // Every notice read so far, for a failure message.
  std::string Seen() const {
    std::string out;
    for (const std::string& notice : seen_) out += "[" + notice + "] ";
    return out;
  }

 private:
  std::optional<std::string> Next(Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
      if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    }
  }

  UniqueFd fd_;
  std::vector<std::string> seen_;
};

struct Mode {
  const char* name;
  bool platform;  // with platform-sim; otherwise standalone from an instance file
};

class ServiceNotifyTest : public ::testing::TestWithParam<Mode> {
 protected:
  void WriteSettings(int platform_port) {
    const BrokerAddress broker = TestServers::FromEnvironment().mqtt();
    std::ofstream(dir_ / "config.yaml")
        << "serviceId: notify\ndriver: {id: sqlfeed, name: 数据库采集}\n"
        << "driverGrpc: {host: 127.0.0.1, port: " << platform_port << ", waitTime: 200ms}\n"
        << "log: {level: 4, format: json, output: file, outputFile: " << (dir_ / "host.log") << "}\n"
        << "mq: {mqtt: {host: " << broker.host << ", port: " << broker.port << ", password: " << broker.password
        << "}}\npreview: {address: \"127.0.0.1:0\"}\n";
    std::ofstream(dir_ / "instance.json") << R"({"tables":[]})";
  }

  std::unique_ptr<ChildProcess> Service(bool standalone) {
    std::vector<std::string> argv{BuildDir() + "/rowcast", "--config", dir_.path().string()};
    if (standalone) argv.insert(argv.end(), {"--instance", dir_ / "instance.json"});
    ChildOptions options;
    // A watched period of one second: a notice at least every half second.
    options.env = {{"NOTIFY_SOCKET", dir_ / "notify"}, {"WATCHDOG_USEC", "1000000"}};
    return std::make_unique<ChildProcess>(argv, options);
  }

  std::string Log() const {
    std::ifstream in(dir_ / "host.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
};

TEST_P(ServiceNotifyTest, ReadyThenWatchdogUntilStopping) {
  NotifySocket manager(dir_ / "notify");
  std::unique_ptr<PlatformSim> sim;
  if (GetParam().platform) sim = std::make_unique<PlatformSim>();
  WriteSettings(sim ? sim->port() : 1);
  auto service = Service(!GetParam().platform);

  const auto deadline = Clock::now() + 30s;
  ASSERT_TRUE(manager.WaitFor("READY=1", deadline)) << manager.Seen() << service->err() << Log();
  // Several in a row: the loop keeps telling, not only once at start-up.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", deadline)) << i << ": " << manager.Seen() << service->err() << Log();
  service->Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", Clock::now() + 20s)) << manager.Seen();
  EXPECT_EQ(service->Wait(), 0) << service->err() << Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceNotifyTest,
                         ::testing::Values(Mode{"platform", true}, Mode{"standalone", false}),
                         [](const ::testing::TestParamInfo<Mode>& mode) { return std::string(mode.param.name); });

}  // namespace
}  // namespace rowcast::testing
