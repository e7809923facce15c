// Session: the platform session — the host's side of the link to the
// platform's DriverService.
//
// The session dials the platform, keeps seven request streams open (one
// supervisor thread per stream, reopening it `driverGrpc.waitTime` after it
// ends), runs the health check, and when the check fails or fewer than seven
// streams are open it closes the connection and dials again after
// `waitTime`. Each request that arrives on a stream is handled in a task of
// its own (streams.cpp); the Start stream also refills the device-to-table
// cache, sets the log level and may replace the host's group id before its
// task starts. The unary platform requests (WriteEvent, RunLog,
// UpdateTableData, FindDevice; session_requests.cpp) go over the current
// connection.
//
// Settings (`driverGrpc` and the identity: service, project, driver) come
// in a record of their own (settings.h), kept by the session.
//
// Ownership: the host owns the Session; the Session owns its connection, its
// threads and the request tasks, and refers to the host (`App`), the driver
// and what it shares with the host (HostState), which must outlive it. Request tasks may
// outlive the cycle and the connection they came on; the destructor waits
// for them.
//
// The session counts for metrics (SessionCounters): whether it is up (its
// last health check passed on the current connection), the stream
// reopenings and the health checks that failed.
//
// Thread-safety: the platform requests may be called from any thread,
// concurrently. Stop may be called from any thread, once or more.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/mutex.h"
#include "sdk/base/task_pool.h"
#include "sdk/base/value.h"
#include "sdk/api/driver.h"
#include "sdk/base/shared_text.h"
#include "sdk/entity/entity.h"
#include "sdk/metrics/metrics.h"
#include "sdk/platform/config_cache.h"
#include "sdk/platform/settings.h"

namespace driver {
class HealthCheckResponse;
}

namespace rowcast::platform {

class Connection;
struct StreamEnv;

// The error of a platform request made before the first dial.
Error NotConnected();

// The number of request streams the session keeps open.
inline constexpr std::int32_t kExpectedStreams = 7;

// What the session counts; relaxed atomics, read by scrapes at any time.
struct SessionCounters {
  metrics::Gauge up;                       // 1 while the last health check passed, else 0
  metrics::Counter stream_reopenings;      // streams opened again after their first opening on a connection
  metrics::Counter health_check_failures;  // health-check attempts that failed or found the driver unknown
};

// What the session shares with its host besides App: the group id and the
// device-to-table cache that a Start configuration changes, and the notice
// that the session still turns (`alive`, called on every turn of the run
// loop and before every health request; the host tells the service
// manager's watchdog). The host's; they outlive the session.
struct HostState {
  SharedText& group;
  ConfigCache& cache;
  std::function<void()> alive;
};

class Session {
  // Only Start makes a Session.
  struct Key {
    explicit Key() = default;
  };

 public:
  // Creates the session for `app` and `driver` and starts it: the run loop
  // runs in a thread of its own, so this returns at once. `driver` may be
  // null while no driver is loaded: stream requests are then answered with
  // code 400 "驱动尚未加载".
  static std::unique_ptr<Session> Start(api::App& app, std::shared_ptr<api::Driver> driver, Settings settings,
                                        HostState host);

  Session(Key, api::App& app, std::shared_ptr<api::Driver> driver, Settings settings, HostState host);
  // Stops the session if Stop was not called, then waits for the request
  // tasks still running.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the session: cancels the run loop and the current cycle, closes the
  // connection (which ends every stream and call on it) and waits for the
  // run loop to finish. Later calls do nothing.
  void Stop();

  // Platform requests. Each uses the caller's context (deadline and
  // cancellation) for the call and returns the call's error, the platform's
  // `info` text when it answers with status false, or a check failure;
  // before the first dial: "与平台的连接尚未建立".
  Status WriteEvent(const Context& ctx, const entity::Event& event);
  Status RunLog(const Context& ctx, const entity::Log& log);
  // `dest` receives the platform's result, which must be a JSON object.
  Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id, const Map& data,
                         Map& dest);
  // `dest` receives the device record the platform returns.
  Status FindDevice(const Context& ctx, const std::string& table, const std::string& id, Value& dest);

  // Request streams open at this moment.
  std::int32_t streamCount() const { return streamCount_.load(); }
  const SessionCounters& counters() const { return counters_; }

 private:
  void start();
  // One session cycle: connect, streams, health check, close. Fails only
  // when the dial fails.
  Status run(const Context& ctx);
  Status connDriver(const Context& ctx) EXCLUDES(lock_);
  void close(const Context& ctx) EXCLUDES(lock_);
  // Runs the health check until it fails or `ctx` is done.
  void healthCheck(const Context& ctx);
  Result<::driver::HealthCheckResponse> healthRequest(const Context& ctx);
  // Launches the seven stream supervisors of the cycle `ctx`.
  void startSteam(const Context& ctx);
  void superviseStream(std::size_t stream, const Context& cycle, std::shared_ptr<Connection> conn);
  // The connection of the latest dial, or "与平台的连接尚未建立".
  Result<std::shared_ptr<Connection>> current() const;
  StreamEnv env();
  // Tells the host that the session still turns.
  void Alive() const {
    if (host_.alive) host_.alive();
  }

  // Constant after construction.
  api::App& app_;
  const std::shared_ptr<api::Driver> driver_;
  const Settings settings_;
  const HostState host_;

  Mutex lock_;  // held while dialling and while closing
  std::atomic<std::shared_ptr<Connection>> conn_;
  std::atomic<std::int32_t> streamCount_{0};
  std::atomic<bool> stopped_{false};
  SessionCounters counters_;

  // Set by start() before the run loop exists.
  Context root_;
  std::function<void()> clean_;  // cancels root_

  std::vector<std::jthread> supervisors_;  // used by the run-loop thread only
  std::jthread runner_;
  // Last member: destroyed first, so request tasks end while what they use
  // still exists.
  TaskPool tasks_;
};

}  // namespace rowcast::platform
