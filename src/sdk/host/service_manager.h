// ServiceManager: what the host tells systemd about its state when it runs
// as a `Type=notify` unit with a watchdog (libsystemd's sd_notify protocol:
// one datagram per notice on the socket named by $NOTIFY_SOCKET).
//
// Outside systemd, with no $NOTIFY_SOCKET, every call does nothing and costs
// one environment look-up. No call fails: a notice that cannot be sent is
// one systemd does not get, and the host goes on (with the watchdog, systemd
// then restarts it).
//
// Thread-safety: any thread may call any of these at any time.
#pragma once

#include <chrono>
#include <optional>

namespace rowcast::host {

// READY=1: start-up is over (the queue has made its first connection
// attempt, the session or the standalone run has started).
void NotifyReady();

// STOPPING=1: a stop signal arrived and the host is shutting down.
void NotifyStopping();

// WATCHDOG=1: the loop that calls this is still turning. Call it from a loop
// that would stop turning if the service hung, at least every
// WatchdogInterval().
void NotifyAlive();

// How often a loop must call NotifyAlive: half the period the service
// manager watches ($WATCHDOG_USEC, for this process); nullopt when there is
// no watchdog.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace rowcast::host
