/*
 * Runs a driver inside the process until SIGINT or SIGTERM arrives. BlockStopSignals must come
 * first, so that the signals stay pending for the sigwait in Start instead of killing the process.
 * NewApp then checks the global Cfg, fills in the log identity and starts the logger before it
 * builds the host. Start blocks its calling thread, stops the driver once a signal arrives and
 * exits without unwinding.
 */
#include "sdk/driver/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "sdk/base/time_format.h"
#include "sdk/driver/profiling.h"
#include "sdk/driver/settings.h"
#include "sdk/logger/logger.h"

namespace rowcast::driver {
namespace {

// Blocking and waiting both use this set, so a signal added here is covered by both.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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

[[noreturn]] void Abort(const std::string& reason) {
  PrintPlain(reason);
  std::_Exit(1);
}

class Host final : public App {
 public:
  Host() {
    if (Cfg.Pprof.Enable) profiling_ = std::make_unique<ProfilingListener>(Cfg.Pprof.Host, Cfg.Pprof.Port);
  }

  std::string GetProjectId() const override { return Cfg.Project; }

  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override {
    driver_ = std::move(driver);
    // The platform session joins here once it exists.
    const sigset_t set = StopSignals();
    int sig = 0;
    // sigwait returns an error number on failure, and sig is meaningful only after a zero return.
    while (sigwait(&set, &sig) != 0) {
    }
    // Further stop signals stay blocked and pending: they change nothing.
    if (driver_) {
      // A failed stop is only logged; the exit status is still 0.
      if (auto stopped = driver_->Stop(Context(), *this); !stopped)
        logger::Warnf("驱动停止: {}", stopped.error().text());
    }
    logger::Debugf("关闭服务: 信号={}", SignalName(sig));
    // _Exit flushes no stdio buffers and runs no destructors, so buffered output must go out here.
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  std::shared_ptr<Driver> driver_;
  std::unique_ptr<ProfilingListener> profiling_;
};

}  // namespace

void PrintPlain(const std::string& text) {
  std::string line = FormatLocalStamp(Time(std::chrono::system_clock::now())) + " " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<App> NewApp() {
  if (Cfg.ServiceID.empty()) Abort("服务id不能为空");
  if (Cfg.Driver.ID.empty() || Cfg.Driver.Name.empty()) Abort("驱动id或name不能为空");
  Cfg.Log.syslog.ProjectId = Cfg.Project;
  Cfg.Log.syslog.ServiceName = fmt::format("{}-{}-{}", Cfg.Project, Cfg.ServiceID, Cfg.Driver.ID);
  logger::InitLogger(Cfg.Log);
  // The level test spares formatting all settings when debug is off.
  if (logger::IsLevelEnabled(logger::DebugLevel)) logger::Debugf("配置: {}", FormatSettings(Cfg));
  // The message queue is created here once a queue back end exists.
  return std::make_unique<Host>();
}

}  // namespace rowcast::driver
