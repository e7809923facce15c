// EventLog: the simulator's output, one JSON object per line on stdout, and
// the functions that build each kind of event line.
//
// Every line is written with a single write(2) under a mutex, so lines from
// gRPC threads (replies, unary calls, streams opening and closing) and from
// the command loop never interleave, and a reader sees each line as soon as
// the event happens (no stdio buffering).
//
// Thread-safety: Emit may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "driver.pb.h"

namespace rowcast::platform_sim {

class EventLog {
 public:
  explicit EventLog(int fd) : fd_(fd) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes `json_object` and a newline. A failed write (reader gone) is
  // ignored: the simulator keeps serving.
  void Emit(std::string json_object);

 private:
  const int fd_;
  std::mutex mu_;  // one line at a time
};

// The stream metadata as received (keys as they arrived, lower case) and
// whether it is what the host must send.
struct MetadataReport {
  std::map<std::string, std::string> entries;
  bool ok = false;
};

// {"event":"listening","port":N}
std::string ListeningEvent(int port);
// {"event":"stopped"}
std::string StoppedEvent();
// {"event":"health","service":..,"projectId":..,"driverId":..,"answer":<status name>}
std::string HealthEvent(const ::driver::HealthCheckRequest& request,
                        ::driver::HealthCheckResponse::ServingStatus answer);
// {"event":"stream-open","stream":..,"metadata":{..},"metadataOk":..}
std::string StreamOpenEvent(std::string_view stream, const MetadataReport& metadata);
// {"event":"stream-closed","stream":..}
std::string StreamClosedEvent(std::string_view stream);
// {"event":"reply","stream":..,"request":..,"result":<payload>} when the
// payload is JSON (written as the host sent it when it fits on one line,
// otherwise re-encoded compactly); "raw":<payload as text> instead of
// "result" when it is not.
std::string ReplyEvent(std::string_view stream, std::string_view request, std::string_view payload);
// {"event":"unary","method":..,"request":<request in protobuf JSON form>}
std::string UnaryEvent(std::string_view method, const google::protobuf::Message& request);
// {"event":"error","message":..}
std::string ErrorEvent(std::string_view message);

}  // namespace rowcast::platform_sim
