/*
 * Builds the simulator's events as JSON objects and writes them out one per line. The builder
 * functions share no state: each fills a string of its own and returns it without a line end. Emit
 * adds the newline and is the one place that takes the lock and touches the descriptor, so threads
 * can build events at the same time and queue only for the write.
 */
#include "event_log.h"

#include <unistd.h>

#include <cerrno>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "sdk/base/json_writer.h"

namespace rowcast::platform_sim {
namespace {

// Starts an event object with its "event" member; the caller adds the rest
// and closes the object.
JsonWriter BeginEvent(std::string& out, std::string_view name) {
  // The writer appends to the caller's string, so that string must outlive it and is complete only
  // after the closing EndObject.
  JsonWriter w(out);
  w.BeginObject();
  w.Key("event");
  w.String(name);
  return w;
}

// The payload as one JSON value on one line, or nothing when it is not JSON.
std::optional<std::string> PayloadAsJson(std::string_view payload) {
  // Checks the syntax without throwing, so the parse below gets only valid text.
  if (!nlohmann::json::accept(payload)) return std::nullopt;
  // JSON allows no raw line break inside a string, so one found here is mere layout, which dump()
  // leaves out; ordered_json keeps the members in their order.
  if (payload.find_first_of("\r\n") == std::string_view::npos) return std::string(payload);
  // Pretty-printed JSON would break the one-event-per-line output.
  return nlohmann::ordered_json::parse(payload).dump();
}

}  // namespace

// Taken by value so that the newline can be appended in place, before the lock is held.
void EventLog::Emit(std::string json_object) {
  json_object.push_back('\n');
  // Held across the whole loop: one event may need several writes, and another thread's line must
  // not land between them.
  std::lock_guard lock(mu_);
  std::string_view rest = json_object;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    // Interrupted by a signal before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Gives up on the rest of the event; the caller is not told.
    if (n <= 0) return;
    // After a write of 60 out of 100 bytes, the next round starts at the remaining 40.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ListeningEvent(int port) {
  std::string out;
  JsonWriter w = BeginEvent(out, "listening");
  w.Key("port");
  w.Int(port);
  w.EndObject();
  return out;
}

std::string StoppedEvent() {
  std::string out;
  BeginEvent(out, "stopped").EndObject();
  return out;
}

std::string HealthEvent(const ::driver::HealthCheckRequest& request,
                        ::driver::HealthCheckResponse::ServingStatus answer) {
  std::string out;
  JsonWriter w = BeginEvent(out, "health");
  w.Key("service");
  w.String(request.service());
  w.Key("projectId");
  w.String(request.projectid());
  w.Key("driverId");
  w.String(request.driverid());
  w.Key("answer");
  w.String(::driver::HealthCheckResponse::ServingStatus_Name(answer));
  w.EndObject();
  return out;
}

std::string StreamOpenEvent(std::string_view stream, const MetadataReport& metadata) {
  std::string out;
  JsonWriter w = BeginEvent(out, "stream-open");
  w.Key("stream");
  w.String(stream);
  w.Key("metadata");
  w.BeginObject();
  for (const auto& [key, value] : metadata.entries) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  // Written after the metadata object is closed, so an entry with this same name cannot clash with
  // it.
  w.Key("metadataOk");
  w.Bool(metadata.ok);
  w.EndObject();
  return out;
}

std::string StreamClosedEvent(std::string_view stream) {
  std::string out;
  JsonWriter w = BeginEvent(out, "stream-closed");
  w.Key("stream");
  w.String(stream);
  w.EndObject();
  return out;
}

std::string ReplyEvent(std::string_view stream, std::string_view request, std::string_view payload) {
  std::string out;
  JsonWriter w = BeginEvent(out, "reply");
  w.Key("stream");
  w.String(stream);
  w.Key("request");
  w.String(request);
  // The key tells a reader which case applies: {"a":1} is nested under "result", while plain
  // hello, or an empty payload, becomes a string under "raw".
  if (auto json = PayloadAsJson(payload)) {
    w.Key("result");
    w.Raw(*json);
  } else {
    w.Key("raw");
    w.String(payload);
  }
  w.EndObject();
  return out;
}

std::string UnaryEvent(std::string_view method, const google::protobuf::Message& request) {
  std::string json;
  // Messages built by the gRPC library from the wire always convert.
  (void)google::protobuf::util::MessageToJsonString(request, &json);
  std::string out;
  JsonWriter w = BeginEvent(out, "unary");
  w.Key("method");
  w.String(method);
  w.Key("request");
  // Raw text goes in as it is, so an empty string would leave the key without a value and break
  // the object.
  w.Raw(json.empty() ? "{}" : json);
  w.EndObject();
  return out;
}

std::string ErrorEvent(std::string_view message) {
  std::string out;
  JsonWriter w = BeginEvent(out, "error");
  w.Key("message");
  w.String(message);
  w.EndObject();
  return out;
}

}  // namespace rowcast::platform_sim
