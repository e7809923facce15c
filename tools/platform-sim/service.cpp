/*
 * Answers the unary calls of the driver host and opens its streams. A unary handler takes its
 * answer from Scripts, logs the call and finishes at once; a stream handler goes through Open,
 * which makes a StreamReactor, registers it, logs the opening and hands it to gRPC. Scripts is
 * shared by gRPC threads and the command loop: its mutex guards the parts that change, while the
 * start configuration and the error list are const and read without it.
 */
#include "service.h"

#include <array>
#include <algorithm>

#include "metadata.h"

namespace rowcast::platform_sim {
namespace {

// The spelling must match the names the handlers pass to AnswerUnary. A method missing here would
// still get the default answer, but SetUnaryAnswer would refuse to script it.
constexpr std::array<const char*, 4> kUnaryMethods{"Event", "CommandLog", "UpdateTableData",
                                                   "FindTableData"};

::driver::Response DefaultUnaryAnswer() {
  ::driver::Response answer;
  answer.set_status(true);
  return answer;
}

}  // namespace

Scripts::Scripts(const SimOptions& options)
    : start_config_(options.start_config),
      health_errors_(options.health_errors),
      health_(options.health) {
  // The keys are fixed from here on: a key's presence is what marks a name as valid in
  // SetUnaryAnswer.
  for (const char* method : kUnaryMethods) unary_[method] = DefaultUnaryAnswer();
}

void Scripts::SetHealth(::driver::HealthCheckResponse::ServingStatus status) {
  std::lock_guard lock(mu_);
  health_ = status;
}

::driver::HealthCheckResponse Scripts::HealthAnswer() const {
  ::driver::HealthCheckResponse answer;
  {
    // Only the status needs the lock. The code below tests the copy in `answer`, not health_, so
    // status and errors agree even if SetHealth runs in between.
    std::lock_guard lock(mu_);
    answer.set_status(health_);
  }
  if (answer.status() == ::driver::HealthCheckResponse::SERVING) {
    for (const auto& error : health_errors_) *answer.add_errors() = error;
  }
  return answer;
}

Status Scripts::SetUnaryAnswer(const std::string& method, ::driver::Response answer) {
  std::lock_guard lock(mu_);
  // operator[] would add an unknown name instead of exposing it.
  auto it = unary_.find(method);
  if (it == unary_.end()) {
    return Fail("unknown unary procedure " + method +
                " (Event, CommandLog, UpdateTableData or FindTableData)");
  }
  // Replaces the whole earlier answer; fields are not merged.
  it->second = std::move(answer);
  return {};
}

::driver::Response Scripts::UnaryAnswer(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = unary_.find(method);
  // The copy is made while the lock is still held, so a concurrent SetUnaryAnswer cannot change it
  // halfway.
  return it != unary_.end() ? it->second : DefaultUnaryAnswer();
}

std::optional<::driver::StartRequest> Scripts::NextStartRequest() {
  if (!start_config_) return std::nullopt;
  ::driver::StartRequest request;
  {
    // The number is drawn under the lock, so two streams opening at once get different ids. The
    // count lives in Scripts and goes on over a server restart: after "start-2" comes "start-3".
    std::lock_guard lock(mu_);
    request.set_request("start-" + std::to_string(++starts_sent_));
  }
  request.set_config(*start_config_);
  return request;
}

grpc::ServerUnaryReactor* DriverServiceSim::HealthCheck(grpc::CallbackServerContext* context,
                                                        const ::driver::HealthCheckRequest* request,
                                                        ::driver::HealthCheckResponse* response) {
  *response = scripts_.HealthAnswer();
  // Logged before Finish, so the event is written before the host can see the answer. The status
  // is taken from the response, which makes the event show what is really sent, even if the script
  // has just changed.
  env_.log.Emit(HealthEvent(*request, response->status()));
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// Common body of the four scripted procedures. The request comes in as the Message base class
// because FindTableData has a request type of its own; it is only logged and has no influence on
// the answer.
grpc::ServerUnaryReactor* DriverServiceSim::AnswerUnary(grpc::CallbackServerContext* context,
                                                        const char* method,
                                                        const google::protobuf::Message& request,
                                                        ::driver::Response* response) {
  *response = scripts_.UnaryAnswer(method);
  env_.log.Emit(UnaryEvent(method, request));
  // The context owns its default reactor, so nothing here has to free it.
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* DriverServiceSim::Event(grpc::CallbackServerContext* context,
                                                  const ::driver::Request* request,
                                                  ::driver::Response* response) {
  return AnswerUnary(context, "Event", *request, response);
}

grpc::ServerUnaryReactor* DriverServiceSim::CommandLog(grpc::CallbackServerContext* context,
                                                       const ::driver::Request* request,
                                                       ::driver::Response* response) {
  return AnswerUnary(context, "CommandLog", *request, response);
}

grpc::ServerUnaryReactor* DriverServiceSim::UpdateTableData(grpc::CallbackServerContext* context,
                                                            const ::driver::Request* request,
                                                            ::driver::Response* response) {
  return AnswerUnary(context, "UpdateTableData", *request, response);
}

grpc::ServerUnaryReactor* DriverServiceSim::FindTableData(grpc::CallbackServerContext* context,
                                                          const ::driver::TableDataRequest* request,
                                                          ::driver::Response* response) {
  return AnswerUnary(context, "FindTableData", *request, response);
}

template <class Up, class Down>
grpc::ServerBidiReactor<Up, Down>* DriverServiceSim::Open(grpc::CallbackServerContext* context,
                                                          StreamKind kind) {
  // The constructor already starts a read. gRPC holds back operations begun before the handler
  // returns the reactor, so neither this read nor the Send below runs too early.
  auto stream = std::make_shared<StreamReactor<Up, Down>>(kind, env_);
  // Registered before the event goes out: whoever reads the event may send
  // on the stream at once.
  env_.registry.Add(stream);
  // Since reads get going only after the return, "stream-open" precedes any "reply" or
  // "stream-closed" of this stream. Wrong metadata is reported but does not refuse the stream.
  env_.log.Emit(StreamOpenEvent(StreamName(kind),
                                CheckStreamMetadata(context->client_metadata(), expected_)));
  if (kind == StreamKind::kStart) {
    if (auto start = scripts_.NextStartRequest()) stream->Send(*start);
  }
  // gRPC gets a bare pointer; the registry's shared_ptr keeps the object alive once the local one
  // is gone, until OnDone removes it.
  return stream.get();
}

grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>*
DriverServiceSim::SchemaStream(grpc::CallbackServerContext* context) {
  // The result type comes first, here and in the handlers below: in gRPC's terms the host is the
  // client, so what it sends is the request side.
  return Open<::driver::SchemaResult, ::driver::SchemaRequest>(context, StreamKind::kSchema);
}

grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>*
DriverServiceSim::StartStream(grpc::CallbackServerContext* context) {
  return Open<::driver::StartResult, ::driver::StartRequest>(context, StreamKind::kStart);
}

grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* DriverServiceSim::RunStream(
    grpc::CallbackServerContext* context) {
  return Open<::driver::RunResult, ::driver::RunRequest>(context, StreamKind::kRun);
}

grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>*
DriverServiceSim::WriteTagStream(grpc::CallbackServerContext* context) {
  // Same message types as RunStream; only the kind tells the two apart in the registry and the
  // events.
  return Open<::driver::RunResult, ::driver::RunRequest>(context, StreamKind::kWriteTag);
}

grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>*
DriverServiceSim::BatchRunStream(grpc::CallbackServerContext* context) {
  return Open<::driver::BatchRunResult, ::driver::BatchRunRequest>(context, StreamKind::kBatchRun);
}

grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DriverServiceSim::DebugStream(
    grpc::CallbackServerContext* context) {
  // Both directions carry the same message type.
  return Open<::driver::Debug, ::driver::Debug>(context, StreamKind::kDebug);
}

grpc::ServerBidiReactor<::driver::HttpProxyResult, ::driver::HttpProxyRequest>*
DriverServiceSim::HttpProxyStream(grpc::CallbackServerContext* context) {
  return Open<::driver::HttpProxyResult, ::driver::HttpProxyRequest>(context,
                                                                     StreamKind::kHttpProxy);
}

}  // namespace rowcast::platform_sim
