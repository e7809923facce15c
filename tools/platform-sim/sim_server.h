// SimServer: the gRPC server of the simulator, which can be stopped and
// started again on the same port (the `stop` and `restart` commands).
//
// Start listens on 127.0.0.1 (the given port, or a free one for port 0; a
// restart reuses the port of the first start) and prints "listening". Stop
// ends every open stream with status OK, shuts the server down so that the
// port is closed, waits until every stream has reported "stream-closed" and
// prints "stopped".
//
// Thread-safety: not thread-safe; the command loop alone drives it.
#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "options.h"
#include "service.h"

namespace rowcast::platform_sim {

class SimServer {
 public:
  SimServer(int port, Scripts& scripts, const ExpectedMetadata& expected, StreamEnv env);
  ~SimServer();  // stops a running server
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // REQUIRES: !running(). Fails when the port cannot be bound.
  Status Start();
  // REQUIRES: running().
  void Stop();
  bool running() const { return server_ != nullptr; }

 private:
  int port_;  // 0 until the first start has picked one
  Scripts& scripts_;
  const ExpectedMetadata expected_;
  const StreamEnv env_;

  // Both present while running; the service must outlive the server.
  std::unique_ptr<DriverServiceSim> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace rowcast::platform_sim
