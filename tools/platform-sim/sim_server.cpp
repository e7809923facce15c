#include "sim_server.h"

#include <chrono>
#include <climits>
#include <string>

namespace rowcast::platform_sim {
namespace {

// How long streams and calls get to end on their own at a stop before they
// are cancelled.
constexpr auto kStopGrace = std::chrono::seconds(2);

}  // namespace

SimServer::SimServer(int port, Scripts& scripts, const ExpectedMetadata& expected, StreamEnv env)
    : port_(port), scripts_(scripts), expected_(expected), env_(env) {}

SimServer::~SimServer() {
  if (running()) Stop();
}

Status SimServer::Start() {
  auto service = std::make_unique<DriverServiceSim>(scripts_, expected_, env_);
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  int bound_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(service.get());
  // A second simulator on the same port must fail, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The host's own message limits are what tests look at, not ours.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound_port == 0) return Fail("cannot listen on " + address);
  port_ = bound_port;
  service_ = std::move(service);
  server_ = std::move(server);
  env_.log.Emit(ListeningEvent(port_));
  return {};
}

void SimServer::Stop() {
  for (const auto& stream : env_.registry.All()) stream->End();
  server_->Shutdown(std::chrono::system_clock::now() + kStopGrace);
  server_->Wait();
  // Streams report "stream-closed" from gRPC threads; let them all be out
  // before "stopped".
  if (!env_.registry.WaitEmpty(kStopGrace)) {
    env_.log.Emit(ErrorEvent("stop: some streams did not close"));
  }
  server_.reset();
  service_.reset();
  env_.log.Emit(StoppedEvent());
}

}  // namespace rowcast::platform_sim
