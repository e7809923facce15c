#include "sdk/host/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace rowcast::host {
namespace {

// The environment stays as it is: every thread may notify, at any time.
void Notify(const char* state) { (void)sd_notify(0, state); }

}  // namespace

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

void NotifyAlive() { Notify("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> WatchdogInterval() {
  std::uint64_t usec = 0;
  // 0 without a watchdog, or with one meant for another process.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

}  // namespace rowcast::host
