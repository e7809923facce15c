#include "sdk/platform/session.h"

#include <grpc/support/log.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "driver.grpc.pb.h"
#include "sdk/base/duration.h"
#include "sdk/logger/logger.h"
#include "sdk/platform/grpc_metadata.h"
#include "sdk/platform/session_connection.h"
#include "sdk/platform/session_streams.h"

namespace rowcast::platform {
namespace {

constexpr std::string_view kSessionModule = "运行驱动";
constexpr std::string_view kHealthModule = "健康检查";

logger::Logger SessionLog(const SharedText& group, const std::optional<Error>& err = std::nullopt) {
  return LogWith(LogContext(kSessionModule, group), err);
}
logger::Logger HealthLog(const SharedText& group, const std::optional<Error>& err = std::nullopt) {
  return LogWith(LogContext(kHealthModule, group), err);
}

// The "%+v" form of the platform connection settings.
std::string FormatGrpcSettings(const GrpcSettings& g) {
  return fmt::format("{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}", g.Host,
                     g.Port, FormatDuration(g.Health.RequestTime), g.Health.Retry, FormatDuration(g.WaitTime),
                     FormatDuration(g.Timeout), g.Limit);
}

// gRPC's own diagnostics go into the host's log, so that the log output
// stays one record form; gRPC reports only errors unless GRPC_VERBOSITY
// asks for more.
void RouteGrpcLog(gpr_log_func_args* args) {
  logger::Default().Infof("grpc: {} ({}:{})", args->message, args->file, args->line);
}

void InstallGrpcLogRoute() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(RouteGrpcLog); });
}

std::chrono::nanoseconds WaitTime(const GrpcSettings& g) { return std::max(g.WaitTime, Duration::zero()); }

// The name of a platform error code, or its number for a code this build
// does not know (a newer platform may send one): never an empty name.
std::string ErrorCodeName(::driver::Error::ErrorCode code) {
  const std::string& name = ::driver::Error::ErrorCode_Name(code);
  return name.empty() ? std::to_string(static_cast<int>(code)) : name;
}

// The outcome of one health-check pass.
enum class Health { kPassed, kFailed, kStopped };

}  // namespace

Context WithGroup(const Context& ctx, const SharedText& group_id) {
  std::string group = group_id.Load();
  return group.empty() ? ctx : logger::NewGroupContext(ctx, std::move(group));
}

Context LogContext(std::string_view module, const SharedText& group, const Context& ctx) {
  return WithGroup(logger::NewModuleContext(ctx, std::string(module)), group);
}

logger::Logger LogWith(const Context& ctx, const std::optional<Error>& err) {
  return logger::WithContext(err ? logger::NewErrorContext(ctx, err) : ctx);
}

std::unique_ptr<Session> Session::Start(api::App& app, std::shared_ptr<api::Driver> driver, Settings settings,
                                        HostState host) {
  InstallGrpcLogRoute();
  auto client = std::make_unique<Session>(Key(), app, std::move(driver), std::move(settings), std::move(host));
  client->start();
  return client;
}

Session::Session(Key, api::App& app, std::shared_ptr<api::Driver> driver, Settings settings, HostState host)
    : app_(app), driver_(std::move(driver)), settings_(std::move(settings)), host_(std::move(host)) {}

Session::~Session() { Stop(); }

StreamEnv Session::env() { return StreamEnv{app_, driver_, settings_, host_, tasks_, streamCount_}; }

void Session::start() {
  auto [root, cancel] = LogContext(kSessionModule, host_.group).WithCancel();
  root_ = root;
  clean_ = std::move(cancel);
  runner_ = std::jthread([this] {
    while (!root_.Done()) {
      Alive();
      const auto wait = WaitTime(settings_.Grpc);
      if (Status s = run(root_); !s && !root_.Done()) SessionLog(host_.group).Errorf("{}", s.error().text());
      root_.WaitFor(wait);
    }
  });
}

void Session::Stop() {
  if (stopped_.exchange(true)) return;
  SessionLog(host_.group).Infof("停止驱动管理连接");
  if (clean_) clean_();
  close(root_);
  if (runner_.joinable()) runner_.join();
}

Status Session::run(const Context& ctx) {
  if (Status s = connDriver(ctx); !s) return s;
  auto [cycle, cancel] = ctx.WithCancel();
  startSteam(cycle);
  healthCheck(cycle);
  counters_.up.Set(0);
  cancel();
  close(ctx);
  // Closing ended every stream; the supervisors see the cancelled cycle and stop.
  supervisors_.clear();
  return {};
}

Status Session::connDriver(const Context& ctx) {
  MutexLock lock(lock_);
  // Stop may have closed the connection just before this dial.
  if (Status done = ctx.Err(); !done) return done;
  const GrpcSettings& g = settings_.Grpc;
  // The dial makes the channel and returns: connecting happens in the
  // background, so `driverGrpc.timeout` bounds nothing here.
  SessionLog(host_.group).Infof("连接driver: 配置={}", FormatGrpcSettings(g));
  const std::string target = fmt::format("{}:{}", g.Host, g.Port);
  auto conn = Connection::Dial(target, g.LimitBytes());
  if (!conn) return Fail(Error::Wrap("grpc.Dial error: " + conn.error().text(), conn.error()));
  conn_.store(std::move(*conn));
  return {};
}

void Session::close(const Context& ctx) {
  MutexLock lock(lock_);
  auto conn = conn_.load();
  // Closing cannot fail with gRPC's C++ channel; a closed connection is
  // simply not closed again.
  if (conn && !conn->closed()) conn->Close();
  (void)ctx;
}

Result<std::shared_ptr<Connection>> Session::current() const {
  auto conn = conn_.load();
  if (!conn) return Fail("与平台的连接尚未建立");
  return conn;
}

Result<::driver::HealthCheckResponse> Session::healthRequest(const Context& ctx) {
  auto conn = current();
  if (!conn) return Fail(conn.error());
  ::driver::HealthCheckRequest request;
  request.set_service(settings_.ServiceID);
  request.set_projectid(settings_.Project);
  request.set_driverid(settings_.Driver.ID);
  ::driver::HealthCheckResponse response;
  auto [call_ctx, release] = ctx.WithTimeout(settings_.Grpc.Health.RequestTime);
  Status s = CallUnary(call_ctx, **conn, [&](grpc::ClientContext* call, std::function<void(grpc::Status)> done) {
    (*conn)->stub().async()->HealthCheck(call, &request, &response, std::move(done));
  });
  release();
  if (!s) return Fail(s.error());
  return response;
}

void Session::healthCheck(const Context& ctx) {
  using HealthStatus = ::driver::HealthCheckResponse;
  SessionLog(host_.group).Infof("健康检查: 启动");
  const std::int64_t retry = std::max<std::int64_t>(settings_.Grpc.Health.Retry, 0);
  auto nextCount = Clock::now() + WaitTime(settings_.Grpc) * retry;

  auto pass = [&]() -> Health {
    const auto wait = WaitTime(settings_.Grpc);
    for (std::int64_t attempt = 1; attempt <= retry + 1; ++attempt) {
      // The watchdog's proof that the session still turns: one per health request.
      Alive();
      auto response = healthRequest(ctx);
      if (!response) {
        if (ctx.Done()) return Health::kStopped;
        counters_.health_check_failures.Add();
        HealthLog(host_.group, response.error()).Errorf("健康检查: 健康检查第 {} 次错误", attempt);
        if (ctx.WaitFor(wait)) return Health::kStopped;
        continue;
      }
      switch (response->status()) {
        case HealthStatus::SERVING:
          HealthLog(host_.group).Debugf("健康检查: 正常");
          for (const auto& e : response->errors())
            HealthLog(host_.group).Errorf("健康检查: code={},错误={}", ErrorCodeName(e.code()), e.message());
          return Health::kPassed;
        case HealthStatus::SERVICE_UNKNOWN:
          counters_.health_check_failures.Add();
          HealthLog(host_.group).Errorf("健康检查: 服务端未找到本驱动服务");
          return Health::kFailed;
        default:  // UNKNOWN, NOT_SERVING: the platform is there; nothing to report
          return Health::kPassed;
      }
    }
    return Health::kFailed;
  };

  while (!ctx.Done()) {
    const auto wait = WaitTime(settings_.Grpc);
    HealthLog(host_.group).Debugf("健康检查: 开始");
    const Health outcome = pass();
    if (outcome == Health::kFailed) return;
    if (outcome == Health::kStopped) break;
    counters_.up.Set(1);
    if (Clock::now() > nextCount) {
      nextCount = Clock::now() + wait * retry;
      const std::int32_t count = streamCount_.load();
      HealthLog(host_.group).Debugf("健康检查: 找到流数量={}", count);
      if (count < kExpectedStreams) {
        counters_.health_check_failures.Add();
        HealthLog(host_.group).Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", kExpectedStreams, count);
        return;
      }
    }
    ctx.WaitFor(wait);
  }
  SessionLog(host_.group).Infof("健康检查: 停止");
}

void Session::startSteam(const Context& ctx) {
  auto conn = conn_.load();
  supervisors_.clear();
  for (std::size_t i = 0; i < kStreamNames.size(); ++i)
    supervisors_.emplace_back([this, i, ctx, conn] { superviseStream(i, ctx, conn); });
}

void Session::superviseStream(std::size_t stream, const Context& cycle, std::shared_ptr<Connection> conn) {
  const StreamName& name = kStreamNames[stream];
  for (bool first = true; !cycle.Done(); first = false) {
    if (!first) counters_.stream_reopenings.Add();
    // Not derived from the cycle: a stream ends with its connection.
    const Context ctx = LogContext(name.module, host_.group);
    LogWith(ctx).Infof("{}: 启动stream", name.prefix);
    const Context withMetadata =
        GetGrpcContext(ctx, settings_.ServiceID, settings_.Project, settings_.Driver.ID, settings_.Driver.Name);
    if (Status s = ServeStream(env(), stream, conn, withMetadata); !s) {
      // The group may have changed while the stream was open: the record
      // carries the current one. A stream cancelled by our own stop is no fault.
      auto log = LogWith(LogContext(name.module, host_.group), s.error());
      if (root_.Done()) {
        log.Infof("{}: stream创建错误", name.prefix);
      } else {
        log.Errorf("{}: stream创建错误", name.prefix);
      }
    }
    cycle.WaitFor(WaitTime(settings_.Grpc));
  }
  LogWith(LogContext(name.module, host_.group)).Infof("{}: 通过上下文关闭stream检查", name.prefix);
}

}  // namespace rowcast::platform
