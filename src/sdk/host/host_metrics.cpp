/*
 * Reads the live counters of the queue, the platform session, the logger and the process, and
 * presents them three ways: as metric rows, as a JSON object for the status page and as a
 * readiness verdict. Nothing is cached here: every call reads the counters as they stand, so two
 * rows of one scrape may come from slightly different moments. The queue pointer is fixed at
 * construction, while the session pointer is atomic and may be set or cleared while other threads
 * are reading. The family table at the top supplies the name, type and help text that Collect
 * pairs with a value.
 */
#include "sdk/host/host_metrics.h"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "sdk/platform/session.h"

namespace rowcast::host {
namespace {

using metrics::Family;
using metrics::Type;

constexpr Family kPublished{"rowcast_queue_messages_published_total", Type::kCounter,
                            "Messages the broker took: acknowledged, or written to the connection where it acknowledges nothing."};
constexpr Family kFailed{"rowcast_queue_messages_failed_total", Type::kCounter,
                         "Publishes that failed with an error, or whose delivery the broker refused."};
constexpr Family kDropped{"rowcast_queue_messages_dropped_total", Type::kCounter,
                          "Messages the queue took, then gave up: its buffer was full, or it closed."};
// A gauge, because the number falls again as messages leave the buffer; the counters around it
// only add up events.
constexpr Family kBuffered{"rowcast_queue_messages_buffered", Type::kGauge,
                           "Messages kept now, waiting to be handed to the broker."};
constexpr Family kInFlight{"rowcast_queue_messages_in_flight", Type::kGauge,
                           "Messages handed to the broker whose acknowledgement is awaited."};
constexpr Family kReconnects{"rowcast_queue_reconnects_total", Type::kCounter,
                             "Broker connections made after the first."};
constexpr Family kConnected{"rowcast_queue_connected", Type::kGauge, "1 while the queue's broker answers."};
constexpr Family kReplayed{"rowcast_queue_messages_replayed_total", Type::kCounter,
                           "Messages handed to the broker from the buffer, after waiting there."};
constexpr Family kStoreMessages{"rowcast_queue_buffer_messages", Type::kGauge,
                                "Messages in the store on disk (mq.buffer.dir), waiting for the broker."};
constexpr Family kStoreBytes{"rowcast_queue_buffer_bytes", Type::kGauge, "Bytes of the store's files on disk."};
constexpr Family kStoreOldest{"rowcast_queue_buffer_oldest_seconds", Type::kGauge,
                              "Age of the oldest message in the store on disk; 0 when it is empty."};
constexpr Family kSessionUp{"rowcast_platform_session_up", Type::kGauge,
                            "1 while the last health check of the platform session passed."};
constexpr Family kReopenings{"rowcast_platform_stream_reopenings_total", Type::kCounter,
                             "Request streams opened again on the same platform connection."};
constexpr Family kLogDropped{"rowcast_log_records_dropped_total", Type::kCounter,
                             "Log records dropped: the log output could not keep up, or refused them (a full disk)."};
constexpr Family kHealthFailures{"rowcast_platform_health_check_failures_total", Type::kCounter,
                                 "Platform health checks that failed."};

// The age of a message written at `written_ms` (Unix ms; 0: none).
double OldestSeconds(std::int64_t written_ms) {
  // Without this check, 0 would be taken as a message written in 1970 and give an age of decades.
  if (written_ms <= 0) return 0;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The wall clock can be set back after the message was written, so a time in the future gives 0
  // instead of a negative age. Dividing by 1000.0 keeps the fraction: 1500 ms gives 1.5.
  return now > written_ms ? static_cast<double>(now - written_ms) / 1000.0 : 0.0;
}

}  // namespace

HostMetrics::HostMetrics(const mq::MQ* queue, std::string queue_type)
    : queue_(queue), queue_type_(std::move(queue_type)), process_(VERSION) {}

void HostMetrics::Collect(metrics::Exposition& out) const {
  // Without a queue its rows are left out altogether, not reported as zeros.
  if (queue_ != nullptr) {
    const mq::QueueCounters& q = queue_->counters();
    const metrics::Labels labels{{"queue", queue_type_}};
    out.Add(kPublished, labels, q.published.value());
    out.Add(kFailed, labels, q.failed.value());
    out.Add(kDropped, labels, q.dropped.value());
    out.Add(kBuffered, labels, q.buffered.value());
    out.Add(kInFlight, labels, q.in_flight.value());
    out.Add(kReconnects, labels, q.reconnects.value());
    out.Add(kConnected, labels, q.connected.value());
    out.Add(kReplayed, labels, q.replayed.value());
    out.Add(kStoreMessages, labels, q.stored.value());
    out.Add(kStoreBytes, labels, q.stored_bytes.value());
    // The counter holds the time of writing, not an age. The age is worked out at each scrape, so
    // it grows between scrapes even when the queue updates nothing.
    out.Add(kStoreOldest, labels, OldestSeconds(q.stored_oldest_ms.value()));
  }
  // Loaded once into a local, so the null check and the reads below use the same pointer even if
  // SetSession stores another meanwhile.
  if (const platform::Session* session = session_.load()) {
    const platform::SessionCounters& s = session->counters();
    out.Add(kSessionUp, {}, s.up.value());
    out.Add(kReopenings, {}, s.stream_reopenings.value());
    out.Add(kHealthFailures, {}, s.health_check_failures.value());
  }
  // The log and process rows do not depend on a queue or a session, so they appear in every
  // scrape.
  out.Add(kLogDropped, {}, logger::DroppedRecords());
  process_.Collect(out);
}

void HostMetrics::AddStatus(metrics::StatusPage& out) const {
  if (queue_ == nullptr) return;
  const mq::QueueCounters& q = queue_->counters();
  // ordered_json writes the keys in the order they are inserted below; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json queue;
  queue["queue"] = queue_type_;
  // The gauge becomes a JSON boolean, with the same test for 1 that NotReady applies.
  queue["connected"] = q.connected.value() == 1;
  queue["buffered"] = q.buffered.value();
  queue["inFlight"] = q.in_flight.value();
  queue["dropped"] = q.dropped.value();
  queue["published"] = q.published.value();
  queue["failed"] = q.failed.value();
  out.AddQueue(queue.dump());
}

// The queue is checked first, so when both are down only the queue is named. A host built with a
// null queue never becomes ready, since the pointer cannot change later.
std::optional<std::string> HostMetrics::NotReady() const {
  if (queue_ == nullptr || queue_->counters().connected.value() != 1) return "queue not connected";
  const platform::Session* session = session_.load();
  // A null session does not hold readiness back; once SetSession has stored one, its `up` gauge
  // must be 1.
  if (session != nullptr && session->counters().up.value() != 1) return "platform session down";
  return std::nullopt;
}

}  // namespace rowcast::host
