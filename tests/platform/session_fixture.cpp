/*
 * Drives a host's platform session from a test and supplies the driver behind it. The command text
 * a test sends picks the outcome in Act, and the reply comes back through the simulator to Ask.
 * The host is built from config_, whose port StartSim fills in, so the simulator has to start
 * first.
 */
#include "session_fixture.h"

#include <cmath>
#include <stdexcept>
#include <thread>

#include "sdk/base/json_writer.h"
#include "sdk/host/settings.h"
#include "sdk/platform/session.h"
#include "sdk/logger/logger.h"

namespace rowcast::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// TestDriver

namespace {

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Value Echo(const entity::Command& command) {
  return Value(Map{{"command", Text(command.Command)},
                   {"id", command.Id},
                   {"serialNo", command.SerialNo},
                   {"table", command.Table}});
}

}  // namespace

// Whole-word commands are matched first, then the prefixes; text that matches nothing falls
// through to the echo.
Result<Value> TestDriver::Act(const Context& ctx, const char* operation, const entity::Command& command) {
  logger::WithContext(ctx).Infof("driver {}", operation);
  const std::string text = Text(command.Command);
  if (text == "fail") return Fail("执行失败");
  if (text == "throw-error") throw Error("驱动内部错误");
  if (text == "throw-std") throw std::runtime_error("std fault");
  if (text == "throw-int") throw 42;
  if (text == "nan") return Value(std::nan(""));
  if (text == "await") {
    // Blocks until the context ends, so a test using this needs a deadline or a cancellation to
    // get its reply.
    ctx.Wait();
    return Fail(ctx.Err().error());
  }
  // The sleep does not watch ctx, so it runs its full time even after the request is cancelled.
  // "sleep:400" gives substr(6) = "400", then falls through to the echo.
  if (text.starts_with("sleep:")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(text.substr(6))));
  if (text.starts_with("big:")) return Value(std::string(std::stoul(text.substr(4)), 'x'));
  return Echo(command);
}

Result<Value> TestDriver::BatchRun(const Context& ctx, api::App&, const entity::BatchCommand& command) {
  logger::WithContext(ctx).Infof("driver BatchRun");
  // Stays a default Value when the command has no Ids, which keeps a missing list apart from an
  // empty one.
  Value ids;
  if (command.Ids) {
    List list;
    for (const auto& id : *command.Ids) list.emplace_back(id);
    ids = Value(std::move(list));
  }
  return Value(Map{{"command", Text(command.Command)},
                   {"ids", ids},
                   {"serialNo", command.SerialNo},
                   {"table", command.Table}});
}

Result<Value> TestDriver::Debug(const Context& ctx, api::App&, std::string_view request) {
  logger::WithContext(ctx).Infof("driver Debug");
  return Value(std::string(request));
}

Result<Value> TestDriver::HttpProxy(const Context& ctx, api::App&, const std::string& type,
                                    const api::Headers& header, std::string_view body) {
  logger::WithContext(ctx).Infof("driver HttpProxy");
  httpProxyCalls_.fetch_add(1);
  Map headers;
  // Each header maps to a list, even with a single value, so repeated values keep their order.
  for (const auto& [name, values] : header) {
    List list;
    for (const auto& v : values) list.emplace_back(v);
    headers[name] = Value(std::move(list));
  }
  return Value(Map{{"body", std::string(body)}, {"headers", Value(std::move(headers))}, {"type", type}});
}

Result<Value> TestDriver::Run(const Context& ctx, api::App&, const entity::Command& command) {
  return Act(ctx, "Run", command);
}

Result<std::string> TestDriver::Schema(const Context& ctx, api::App&) {
  logger::WithContext(ctx).Infof("driver Schema");
  return std::string("{\"tables\":\"<t1> & <t2>\"}");
}

Status TestDriver::Start(const Context& ctx, api::App&, std::string_view config) {
  logger::WithContext(ctx).Infof("driver Start");
  // starts() may read the list from the test's thread while the host calls in here.
  std::lock_guard lock(mu_);
  starts_.emplace_back(config);
  return {};
}

Status TestDriver::Stop(const Context&, api::App&) { return {}; }

Result<Value> TestDriver::WriteTag(const Context& ctx, api::App&, const entity::Command& command) {
  return Act(ctx, "WriteTag", command);
}

std::vector<std::string> TestDriver::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

// ---------------------------------------------------------------------------
// SessionTest

void SessionTest::SetUp() {
  // These four identity values must match the --expect arguments in StartSim; change them
  // together.
  config_.ServiceID = "s1";
  config_.Project = "p1";
  config_.Driver = {"d1", "驱动1"};
  config_.DriverGrpc.Host = "127.0.0.1";
  config_.DriverGrpc.Port = 0;
  config_.DriverGrpc.Health.RequestTime = 2s;
  config_.DriverGrpc.Health.Retry = 1;
  config_.DriverGrpc.WaitTime = 200ms;
  config_.DriverGrpc.Timeout = 10s;
  config_.DriverGrpc.Limit = 4;
}

void SessionTest::TearDown() {
  // The host goes first, so its session ends while the simulator is still there.
  host_.reset();
  sim_.reset();
}

void SessionTest::StartSim(std::vector<std::string> args, int port) {
  std::vector<std::string> all{"--expect-service", "s1",  "--expect-project",     "p1",
                               "--expect-driver",  "d1",  "--expect-driver-name", "驱动1"};
  all.insert(all.end(), args.begin(), args.end());
  // The new simulator is built before the assignment destroys the old one, so a test that reuses a
  // port must reset sim_ beforehand.
  sim_ = std::make_unique<PlatformSim>(all, port);
  config_.DriverGrpc.Port = sim_->port();
}

void SessionTest::StartHost(std::shared_ptr<api::Driver> driver) {
  // Settings a test changes must be in config_ before this point.
  host_ = std::make_unique<host::Host>(config_, nullptr, nullptr);
  host_->StartSession(std::move(driver));
}

void SessionTest::StartAll(std::vector<std::string> simArgs) {
  StartSim(std::move(simArgs));
  StartHost(driver_);
  WaitForAllStreams();
}

void SessionTest::WaitForAllStreams(std::size_t from) {
  // Every wait searches from the same mark, so the streams may open in any order. A failed
  // assertion leaves only this function; the calling test carries on.
  for (const auto& stream : kAllStreams)
    ASSERT_TRUE(sim_->WaitFor(StreamOpen(stream), from)) << stream << " did not open";
}

Json SessionTest::Ask(const std::string& stream, const std::string& id, const std::string& request) {
  // Throws on a missing reply because gtest's ASSERT macros cannot be used in a function that
  // returns a value; the exception ends the test as a failure.
  if (auto reply = SendAndWaitForReply(*sim_, stream, id, request)) return (*reply)["result"];
  // What the sim and the host saw, to tell a lost request from a lost reply.
  std::string seen = "no reply to " + id + " on " + stream + "\nsim events:\n" + sim_->Dump() + "host log:";
  for (const Json& r : log_.Records()) seen += "\n  " + r.dump();
  throw std::runtime_error(seen);
}

// Lets the JSON writer encode the bytes and strips the quotes it adds: "x" is written as "eA==" in
// quotes, six characters, of which the middle four are kept.
std::string Base64(std::string_view text) {
  std::string out;
  JsonWriter w(out);
  w.Bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return out.substr(1, out.size() - 2);  // without the quotes
}

}  // namespace rowcast::testing
