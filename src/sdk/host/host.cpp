#include "sdk/host/host.h"
#include "sdk/host/startup.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "sdk/base/ascii.h"
#include "sdk/host/service_manager.h"
#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/platform/session.h"

namespace rowcast::host {
namespace {

// SIGHUP is among them: standalone, it re-reads the instance file; with the
// platform it changes nothing.
sigset_t HostSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The text a stop signal is known by in the host's log.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

int WaitForSignal() {
  const sigset_t set = HostSignals();
  int sig = 0;
  // sigwait returns an error number on failure, so the wait is simply repeated until a signal is
  // delivered.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// As WaitForSignal, telling the service manager every `interval` meanwhile
// that the host is alive.
int WaitForSignalAlive(std::chrono::microseconds interval) {
  const sigset_t set = HostSignals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(interval - seconds).count())};
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno == EAGAIN) NotifyAlive();
  }
}

// What the platform session reads of the settings.
platform::Settings PlatformSettingsOf(const Config& config) {
  return {config.ServiceID, config.Project, config.Driver, config.DriverGrpc};
}

// What publishing reads of the settings.
publish::Settings PublishSettingsOf(const Config& config) { return {config.Project, config.MQ.Timeout}; }

}  // namespace

// Call this before other threads start: they inherit the mask, and a thread with these signals
// unblocked could take one and end the process before sigwait sees it.
void BlockHostSignals() {
  const sigset_t set = HostSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Host::Host(Config config, std::shared_ptr<mq::MQ> mq, std::function<void()> clean,
           std::optional<LocalInstance> local)
    : config_(std::move(config)),
      group_(config_.GroupID),
      mq_(std::move(mq)),
      clean_(std::move(clean)),
      local_(std::move(local)),
      publisher_(PublishSettingsOf(config_), mq_.get(),
                 [&cache = config_cache_](std::string_view device) { return cache.TableOf(device); }, group_),
      host_metrics_(std::make_shared<HostMetrics>(mq_.get(), ascii::ToLower(config_.MQ.Type))),
      host_metrics_registration_(registry_.Add(host_metrics_)) {
  // A dry run is over in moments; it listens on nothing.
  const bool dry_run = local_ && local_->once;
  if (config_.Pprof.Enable && !dry_run) profiling_ = std::make_unique<ProfilingListener>(config_.Pprof.Host, config_.Pprof.Port);
  if (!config_.Metrics.Address.empty() && !dry_run) StartMetricsListener(config_.Metrics.Address);
}

void Host::StartMetricsListener(const std::string& address) {
  // The callback holds its own shared_ptr, so the metrics object lives as long as the callback
  // does.
  auto listener = MetricsListener::Start(address, registry_, [metrics = host_metrics_] { return metrics->NotReady(); });
  if (!listener) {
    logger::Errorf("metrics启动: 地址={}. {}", address, listener.error().text());
    return;
  }
  logger::Infof("metrics启动: 地址={}", address);
  metrics_listener_ = std::move(*listener);
}

Host::~Host() = default;

std::string Host::GetProjectId() const { return config_.Project; }

void Host::StartSession(std::shared_ptr<api::Driver> driver) {
  driver_ = std::move(driver);
  session_ = platform::Session::Start(*this, driver_, PlatformSettingsOf(config_),
                                      {group_, config_cache_, NotifyAlive});
  host_metrics_->SetSession(session_.get());
}

void Host::Start(std::shared_ptr<api::Driver> driver) {
  if (local_) {
    driver_ = std::move(driver);
    if (local_->once) RunOnceAndExit();
    StartFromFile();
  } else {
    StartSession(std::move(driver));
  }
  NotifyReady();
  // With the platform, the session's loop tells the watchdog it turns; a
  // standalone host has no such loop, and its signal wait does.
  const std::optional<std::chrono::microseconds> alive = local_ ? WatchdogInterval() : std::nullopt;
  const auto wait = [&] { return alive ? WaitForSignalAlive(*alive) : WaitForSignal(); };
  int sig = wait();
  for (; sig == SIGHUP; sig = wait()) {
    if (local_) StartFromFile();
    else logger::Infof("SIGHUP: 实例配置来自平台,忽略");
  }
  NotifyStopping();
  // Further stop signals stay blocked and pending: they change nothing.
  if (driver_) {
    if (auto stopped = driver_->Stop(Context(), *this); !stopped)
      logger::Warnf("驱动停止: {}", stopped.error().text());
  }
  if (session_) session_->Stop();
  if (clean_) clean_();
  logger::Debugf("关闭服务: 信号={}", SignalName(sig));
  logger::Flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The publishing operations: the Publisher's.

Status Host::WritePoints(const Context& ctx, const entity::Point& point) { return publisher_.WritePoints(ctx, point); }

Status Host::WaitPublished(const Context& ctx) { return publisher_.WaitPublished(ctx); }

Status Host::WriteWarning(const Context& ctx, const entity::Warn& warn) { return publisher_.WriteWarning(ctx, warn); }

Status Host::WriteWarningRecovery(const Context& ctx, const std::string& table, const std::string& id,
                                  const entity::WarnRecovery& recovery) {
  return publisher_.WriteWarningRecovery(ctx, table, id, recovery);
}

void Host::LogDebug(const std::string& table, const std::string& id, const Value& message) {
  publisher_.LogDebug(table, id, message);
}

void Host::LogInfo(const std::string& table, const std::string& id, const Value& message) {
  publisher_.LogInfo(table, id, message);
}

void Host::LogWarn(const std::string& table, const std::string& id, const Value& message) {
  publisher_.LogWarn(table, id, message);
}

void Host::LogError(const std::string& table, const std::string& id, const Value& message) {
  publisher_.LogError(table, id, message);
}

void Host::Log(const std::string& topic, const Value& message) { publisher_.Log(topic, message); }

// The unary platform requests: the session's, once it exists.

Status Host::FindDevice(const Context& ctx, const std::string& table, const std::string& id, Value& dest) {
  if (!session_) return Fail(platform::NotConnected());
  return session_->FindDevice(ctx, table, id, dest);
}

Status Host::RunLog(const Context& ctx, const entity::Log& log) {
  if (!session_) return Fail(platform::NotConnected());
  return session_->RunLog(ctx, log);
}

Status Host::UpdateTableData(const Context& ctx, const std::string& table, const std::string& id, const Map& data) {
  if (!session_) return Fail(platform::NotConnected());
  Map result;  // the platform's answer; the App operation has no use for it
  return session_->UpdateTableData(ctx, table, id, data, result);
}

Status Host::WriteEvent(const Context& ctx, const entity::Event& event) {
  if (!session_) return Fail(platform::NotConnected());
  return session_->WriteEvent(ctx, event);
}

}  // namespace rowcast::host
