// What the session tests share: a small driver whose operations are
// scripted by the command text, a capture of the host's log records, and a
// fixture that runs a Host's platform session against platform-sim.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api/driver.h"
#include "sdk/host/host.h"
#include "session_sim.h"
#include "log_capture.h"

namespace rowcast::testing {

// A driver for the stream tests. Run and WriteTag act on their command text:
//   "fail"        returns the error "执行失败"
//   "throw-error" throws the Error "驱动内部错误"
//   "throw-std"   throws std::runtime_error("std fault")
//   "throw-int"   throws an int
//   "nan"         returns a NaN (a result without a JSON form)
//   "await"       waits for its context to end and returns why
//   "sleep:N"     sleeps N milliseconds, then echoes
//   "big:N"       returns a text of N bytes
//   anything else echoes the command as {"command","id","serialNo","table"}
// Every operation logs "driver <operation>" through its request context.
class TestDriver final : public api::Driver {
 public:
  Result<Value> BatchRun(const Context& ctx, api::App& app, const entity::BatchCommand& command) override;
  Result<Value> Debug(const Context& ctx, api::App& app, std::string_view request) override;
  Result<Value> HttpProxy(const Context& ctx, api::App& app, const std::string& type,
                          const api::Headers& header, std::string_view body) override;
  Result<Value> Run(const Context& ctx, api::App& app, const entity::Command& command) override;
  Result<std::string> Schema(const Context& ctx, api::App& app) override;
  Status Start(const Context& ctx, api::App& app, std::string_view config) override;
  Status Stop(const Context& ctx, api::App& app) override;
  Result<Value> WriteTag(const Context& ctx, api::App& app, const entity::Command& command) override;

  // The configurations Start was called with, in order.
  std::vector<std::string> starts() const;
  int httpProxyCalls() const { return httpProxyCalls_.load(); }

 private:
  Result<Value> Act(const Context& ctx, const char* operation, const entity::Command& command);

  mutable std::mutex mu_;
  std::vector<std::string> starts_;  // guarded by mu_
  std::atomic<int> httpProxyCalls_{0};
};

// Runs a Host's platform session against a platform-sim of its own.
// Settings: service s1, project p1, driver d1 "驱动1", waitTime 200ms,
// retry 1, health call deadline 2s, request deadline 10s, limit 4 MiB.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts platform-sim with the identity checks and `args`.
  void StartSim(std::vector<std::string> args = {}, int port = 0);
  // Starts the host's session with `driver` (may be null).
  void StartHost(std::shared_ptr<api::Driver> driver);
  // Starts the sim and a host with the test driver, and waits for all seven streams.
  void StartAll(std::vector<std::string> simArgs = {});
  // Waits until each of the seven streams opened at `from` or later.
  void WaitForAllStreams(std::size_t from = 0);

  // SendAndWaitForReply, returning the GrpcResult of the reply.
  Json Ask(const std::string& stream, const std::string& id, const std::string& request);

  LogCapture log_{logger::DebugLevel};
  std::unique_ptr<PlatformSim> sim_;
  std::shared_ptr<TestDriver> driver_ = std::make_shared<TestDriver>();
  host::Config config_;  // the settings StartHost hands the host
  std::unique_ptr<host::Host> host_;
};

// Standard base64 of `text`, as bytes fields travel in protobuf JSON.
std::string Base64(std::string_view text);

}  // namespace rowcast::testing
