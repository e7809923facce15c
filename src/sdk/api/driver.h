// The driver-facing SDK: what a driver implements (Driver) and what the host
// offers it (App). A driver includes this header and links `rowcast_api`
// (base, entity, logger); nothing of gRPC or the queue libraries comes with
// it.
//
// Ownership: the entry point creates the driver and hands it to App::Start;
// the host keeps it (shared) until the process exits. The App outlives every
// call it receives and every task a driver starts.
//
// Thread-safety: the host calls every Driver operation from a task of its own
// per platform request, so they may run at the same time, a Start beside a
// Debug or a second Start included; a driver serialises what must not
// overlap. Every App operation may be called from any thread at any time,
// concurrently.
//
// Errors are values: an operation that fails returns an Error and throws
// nothing. A Driver operation that throws anyway is answered with code 400,
// and the host goes on.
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
#include "sdk/metrics/metrics.h"

namespace rowcast::api {

class App;

// Header name to its values, as an HTTP request proxied by the platform has them.
using Headers = std::map<std::string, std::vector<std::string>>;

// What a driver implementation offers the host. Each operation answers one
// platform request; its context carries the request's deadline, cancellation
// and log fields. A "result" is any value the host can write as JSON into
// the reply (null for none); an error is answered with code 400 and its text.
class Driver {
 public:
  virtual ~Driver() = default;

  // Starts the driver with the instance configuration document `config`, as
  // the platform sent it. A call after a successful one is a restart: the
  // driver drops what the earlier configuration set up and starts from the
  // new one. On error the driver reports why; whether anything of the earlier
  // configuration still runs is the driver's to say.
  virtual Status Start(const Context& ctx, App& app, std::string_view config) = 0;

  // The dry run: sets up `config` as Start does, runs every acquisition the
  // configuration holds once, at once, and returns when all have finished,
  // leaving nothing scheduled and no service started. Fails when the
  // configuration is bad or an acquisition could not read its data. A driver
  // without acquisitions of its own keeps this default, which refuses.
  virtual Status RunOnce(const Context& ctx, App& app, std::string_view config) {
    (void)ctx, (void)app, (void)config;
    return Fail("驱动不支持单次运行");
  }

  // The settings check: what is wrong with `config`, one line each, found
  // without connecting anywhere or starting anything; empty when nothing is.
  // A driver that cannot tell keeps this default, which finds nothing.
  virtual std::vector<std::string> Check(std::string_view config) const {
    (void)config;
    return {};
  }

  // Called once, at shutdown, with a context without deadline, before the
  // session and the queue stop. Should return promptly; an error is logged
  // at warning level and the host goes on with its own shutdown.
  virtual Status Stop(const Context& ctx, App& app) = 0;

  // Tests the connection that the raw request `request` describes.
  virtual Result<Value> Debug(const Context& ctx, App& app, std::string_view request) = 0;
  // Returns the driver's schema text.
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  // Runs one command, a batch of commands, or writes one tag.
  virtual Result<Value> Run(const Context& ctx, App& app, const entity::Command& command) = 0;
  virtual Result<Value> BatchRun(const Context& ctx, App& app, const entity::BatchCommand& command) = 0;
  virtual Result<Value> WriteTag(const Context& ctx, App& app, const entity::Command& command) = 0;
  // Answers an HTTP request that the platform proxies: its type, headers and body.
  virtual Result<Value> HttpProxy(const Context& ctx, App& app, const std::string& type, const Headers& header,
                                  std::string_view body) = 0;
};

// What the host offers a driver.
class App {
 public:
  virtual ~App() = default;

  // Converts one sample and publishes it as one data message (topic "data",
  // project, table, device). The point's table may be empty when the device
  // belongs to one table only; fields are coerced, scaled and range-checked
  // against the device's previous values. Returns once the queue has taken
  // the message (or the publish deadline `mq.timeout` passed): an error
  // means the sample was not published and is not retried. `point` is not
  // kept after the call.
  virtual Status WritePoints(const Context& ctx, const entity::Point& point) = 0;

  // Returns once every message this process handed to the queue before the
  // call has been taken by the broker (or the store), or with an error when
  // `ctx` ends first. A driver that moves a position on only after its data
  // was taken calls it between handing data over and moving on. With a queue
  // that reports no taking (MQTT at QoS 0) it returns at once.
  virtual Status WaitPublished(const Context& ctx) {
    (void)ctx;
    return {};
  }

  // Publishes an alarm, or the recovery of one, on the queue. Errors as WritePoints.
  virtual Status WriteWarning(const Context& ctx, const entity::Warn& warn) = 0;
  virtual Status WriteWarningRecovery(const Context& ctx, const std::string& table, const std::string& id,
                                      const entity::WarnRecovery& recovery) = 0;

  // Publishes a driver log line for the platform about device `id` of
  // `table`. Never blocks for long and never fails: a line that cannot be
  // published is dropped.
  virtual void LogDebug(const std::string& table, const std::string& id, const Value& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const Value& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const Value& message) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const Value& message) = 0;

  // Requests to the platform over the current session, each bounded by
  // `ctx`. They fail when no session is up ("与平台的连接尚未建立"), when a
  // required id is empty, or with the platform's own error text.
  virtual Status WriteEvent(const Context& ctx, const entity::Event& event) = 0;
  virtual Status RunLog(const Context& ctx, const entity::Log& log) = 0;
  virtual Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                                 const Map& data) = 0;
  // Fetches the record of device `id` of `table` into `dest`.
  virtual Status FindDevice(const Context& ctx, const std::string& table, const std::string& id, Value& dest) = 0;

  // The project id of this process (setting `project`).
  virtual std::string GetProjectId() const = 0;

  // The registry that the host's metrics page (setting `metrics.address`)
  // is scraped from: a driver registers what it counts there (see
  // metrics.h). Null when the host keeps none. Lives as long as the App.
  virtual metrics::Registry* Metrics() { return nullptr; }

  // Runs the host with `driver` until SIGINT or SIGTERM, then calls the
  // driver's Stop, stops the session and the queue and ends the process with
  // status 0. A host made for a dry run calls the driver's RunOnce instead and
  // ends with status 0 when it succeeded, 1 otherwise. Never returns.
  // REQUIRES: called once, by the entry point.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
};

}  // namespace rowcast::api
