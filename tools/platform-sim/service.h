// The simulated DriverService: what the platform answers and sends, as
// scripted by the options and the command loop.
//
// Scripts holds the scripted answers (HealthCheck status and errors, the
// Response of each unary procedure, the Start configuration). The service
// object is made afresh for every server start, while Scripts, the stream
// registry and the event log outlive restarts.
//
// Thread-safety: Scripts may be read and changed from any thread; the
// service's handlers run on gRPC threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver.grpc.pb.h"
#include "options.h"
#include "stream_reactor.h"

namespace rowcast::platform_sim {

class Scripts {
 public:
  explicit Scripts(const SimOptions& options);

  void SetHealth(::driver::HealthCheckResponse::ServingStatus status);
  // The answer to a HealthCheck now: errors go with SERVING only.
  ::driver::HealthCheckResponse HealthAnswer() const;

  // `method` is one of Event, CommandLog, UpdateTableData, FindTableData.
  Status SetUnaryAnswer(const std::string& method, ::driver::Response answer);
  // The scripted answer, {"status":true} until one is set.
  ::driver::Response UnaryAnswer(const std::string& method) const;

  // The next StartRequest carrying the --start-config bytes, with request id
  // "start-<n>" (n counts from 1); nothing without --start-config.
  std::optional<::driver::StartRequest> NextStartRequest();
  bool has_start_config() const { return start_config_.has_value(); }

 private:
  const std::optional<std::string> start_config_;
  const std::vector<::driver::Error> health_errors_;

  mutable std::mutex mu_;
  ::driver::HealthCheckResponse::ServingStatus health_;  // guarded by mu_
  std::map<std::string, ::driver::Response> unary_;      // guarded by mu_
  std::uint64_t starts_sent_ = 0;                        // guarded by mu_
};

class DriverServiceSim final : public ::driver::DriverService::CallbackService {
 public:
  DriverServiceSim(Scripts& scripts, const ExpectedMetadata& expected, StreamEnv env)
      : scripts_(scripts), expected_(expected), env_(env) {}

  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* context,
                                        const ::driver::HealthCheckRequest* request,
                                        ::driver::HealthCheckResponse* response) override;
  grpc::ServerUnaryReactor* Event(grpc::CallbackServerContext* context,
                                  const ::driver::Request* request,
                                  ::driver::Response* response) override;
  grpc::ServerUnaryReactor* CommandLog(grpc::CallbackServerContext* context,
                                       const ::driver::Request* request,
                                       ::driver::Response* response) override;
  grpc::ServerUnaryReactor* UpdateTableData(grpc::CallbackServerContext* context,
                                            const ::driver::Request* request,
                                            ::driver::Response* response) override;
  grpc::ServerUnaryReactor* FindTableData(grpc::CallbackServerContext* context,
                                          const ::driver::TableDataRequest* request,
                                          ::driver::Response* response) override;

  grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>* StartStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DebugStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::HttpProxyResult, ::driver::HttpProxyRequest>* HttpProxyStream(
      grpc::CallbackServerContext* context) override;

 private:
  grpc::ServerUnaryReactor* AnswerUnary(grpc::CallbackServerContext* context, const char* method,
                                        const google::protobuf::Message& request,
                                        ::driver::Response* response);

  // Reports the opening, registers the stream and, for StartStream, queues
  // the --start-config request.
  template <class Up, class Down>
  grpc::ServerBidiReactor<Up, Down>* Open(grpc::CallbackServerContext* context, StreamKind kind);

  Scripts& scripts_;
  const ExpectedMetadata expected_;
  const StreamEnv env_;
};

}  // namespace rowcast::platform_sim
