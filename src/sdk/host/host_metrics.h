// HostMetrics: the host's own metrics and its readiness: the queue (label
// `queue`, the back end's type), the platform session and the process.
//
//   rowcast_queue_messages_published_total  rowcast_queue_messages_failed_total
//   rowcast_queue_messages_dropped_total    rowcast_queue_messages_buffered
//   rowcast_queue_messages_in_flight        rowcast_queue_reconnects_total
//   rowcast_queue_connected
//   rowcast_platform_session_up             rowcast_platform_stream_reopenings_total
//   rowcast_platform_health_check_failures_total
//   and ProcessCollector's
//
// The platform rows appear once a session exists (SetSession).
//
// Ownership and thread-safety: borrows the queue and the session, which
// must outlive the object (or, for the session, its SetSession(nullptr)).
// Every method may be called from any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "sdk/metrics/metrics.h"
#include "sdk/metrics/process.h"

namespace rowcast::mq {
class MQ;
}

namespace rowcast::platform {
class Session;
}

namespace rowcast::host {

class HostMetrics final : public metrics::Collector {
 public:
  // `queue` may be null (no queue back end): it is then never connected.
  HostMetrics(const mq::MQ* queue, std::string queue_type);

  void SetSession(const platform::Session* session) { session_.store(session); }

  void Collect(metrics::Exposition& out) const override;
  // The queue's object on the status page: its kind, connected, buffered,
  // in flight, dropped, published, failed.
  void AddStatus(metrics::StatusPage& out) const override;

  // Why the host is not ready, or nullopt: ready means the queue is
  // connected and, when there is a platform session, the session is up.
  std::optional<std::string> NotReady() const;

 private:
  const mq::MQ* const queue_;
  const std::string queue_type_;
  std::atomic<const platform::Session*> session_{nullptr};
  const metrics::ProcessCollector process_;
};

}  // namespace rowcast::host
