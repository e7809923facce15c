// Platform session benchmark: requests on the Run stream through the host's
// session (task per request, driver call, GrpcResult encoding, serialised
// sends) and back, against an in-process DriverService on loopback.
//
// Figures:
//   run_round_trip_us: one request at a time, from the platform's send to
//                      its reading the reply (mean)
//   run_replies_per_s: many requests in flight on one stream
// Prints each figure as "<figure>: <value> <unit> (goal <= or >= <value>)".
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "driver.grpc.pb.h"
#include "sdk/host/host.h"
#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"

namespace {

using namespace rowcast;
using Clock = std::chrono::steady_clock;

// The mean divides by this count, and the device ids of Request repeat every 100 requests, so 2000
// trips go through them 20 times.
constexpr int kRoundTrips = 2000;
constexpr int kFlood = 50000;

// RunStream fills this on a gRPC server thread and hands it to main through the promise, so no
// lock is needed.
struct Figures {
  double round_trip_us = 0;
  double replies_per_s = 0;
};

// A driver whose Run answers at once with a small record.
class EchoDriver final : public rowcast::api::Driver {
 public:
  Result<Value> BatchRun(const Context&, rowcast::api::App&, const entity::BatchCommand&) override { return Value(); }
  Result<Value> Debug(const Context&, rowcast::api::App&, std::string_view) override { return Value(); }
  Result<Value> HttpProxy(const Context&, rowcast::api::App&, const std::string&, const rowcast::api::Headers&,
                          std::string_view) override {
    return Value();
  }
  Result<Value> Run(const Context&, rowcast::api::App&, const entity::Command& command) override {
    return Value(Map{{"id", Value(command.Id)}, {"ok", Value(true)}, {"value", Value(21.5)}});
  }
  Result<std::string> Schema(const Context&, rowcast::api::App&) override { return std::string(); }
  Status Start(const Context&, rowcast::api::App&, std::string_view) override { return {}; }
  Status Stop(const Context&, rowcast::api::App&) override { return {}; }
  Result<Value> WriteTag(const Context&, rowcast::api::App&, const entity::Command&) override { return Value(); }
};

::driver::RunRequest Request(int i) {
  ::driver::RunRequest request;
  // The number makes a name unique within one phase. The flood starts again at "r0", by which time
  // each reply of the first phase has been read.
  request.set_request("r" + std::to_string(i));
  request.set_tableid("t1");
  // Spreads the requests over 100 ids: request 257 goes to "d57".
  request.set_id("d" + std::to_string(i % 100));
  request.set_serialno("s1");
  request.set_command(R"({"setpoint":1})");
  return request;
}

// The platform: idle streams except RunStream, whose first opening runs the measurement.
class Platform final : public ::driver::DriverService::Service {
 public:
  // May be called once only, since a promise gives out a single future and throws on a second
  // call.
  std::future<Figures> figures() { return done_.get_future(); }

  grpc::Status HealthCheck(grpc::ServerContext*, const ::driver::HealthCheckRequest*,
                           ::driver::HealthCheckResponse* response) override {
    response->set_status(::driver::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  grpc::Status SchemaStream(grpc::ServerContext*,
                            grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>* s) override {
    return Idle(s);
  }
  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>* s) override {
    return Idle(s);
  }
  grpc::Status WriteTagStream(grpc::ServerContext*,
                              grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* s) override {
    return Idle(s);
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext*, grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>* s) override {
    return Idle(s);
  }
  grpc::Status DebugStream(grpc::ServerContext*, grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>* s) override {
    return Idle(s);
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>* s) override {
    return Idle(s);
  }

  grpc::Status RunStream(grpc::ServerContext*,
                         grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* s) override {
    // The exchange returns the old value, so just one opening of the stream sees false and
    // measures. Later ones idle, which also keeps set_value from being called twice, as that would
    // throw.
    if (measured_.exchange(true)) return Idle(s);
    Figures figures;
    ::driver::RunResult reply;

    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      // The next request is written only after this reply is read, so one request is in flight and
      // each pass is a full round trip.
      s->Write(Request(i));
      if (!s->Read(&reply)) return grpc::Status::OK;
    }
    // Total time over the number of trips: 0.4 s for 2000 trips gives 200 us.
    figures.round_trip_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRoundTrips;

    start = Clock::now();
    // Writing needs its own thread: with nobody reading, flow control could stop the replies, then
    // the requests, and both sides would wait for each other. gRPC allows one reader and one
    // writer at the same time on a stream.
    std::thread writer([s] {
      for (int i = 0; i < kFlood; ++i) s->Write(Request(i));
    });
    // Replies are counted, not matched to their requests, so they may come back in any order.
    int replies = 0;
    while (replies < kFlood && s->Read(&reply)) ++replies;
    // The thread must be joined before it is destroyed, or the program terminates; it also uses
    // the stream, which is valid only during this call.
    writer.join();
    // Divides the replies really read, so a stream that ends early doesn't count as a full flood.
    // 50000 replies in 5 s give 10000 per second.
    figures.replies_per_s = replies / std::chrono::duration<double>(Clock::now() - start).count();
    // Wakes main, which waits on the future while this handler goes on to hold the stream open.
    done_.set_value(figures);
    return Idle(s);
  }

 private:
  // W is the message the server writes and R the one it reads, both deduced from the stream.
  // Blocks the handler's thread, dropping what arrives, until Read returns false because the
  // client has finished or gone.
  template <class W, class R>
  static grpc::Status Idle(grpc::ServerReaderWriter<W, R>* s) {
    R request;
    while (s->Read(&request)) {
    }
    return grpc::Status::OK;
  }

  // Atomic because gRPC may run handlers on several threads at once.
  std::atomic<bool> measured_{false};
  std::promise<Figures> done_;
};

}  // namespace

int main() {
  // Only errors, such as the streams cancelled when the host goes at the end.
  logger::Config quiet;
  quiet.Level = logger::ErrorLevel;
  quiet.Output = "stderr";
  logger::InitLogger(quiet);

  // Declared before the server, which keeps only a pointer to it, so that it's destroyed after the
  // server.
  Platform platform;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one. The number is written to port by BuildAndStart, so
  // the settings may use it only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&platform);
  auto server = builder.BuildAndStart();

  rowcast::host::Config settings;
  settings.ServiceID = "s1";
  settings.Project = "p1";
  settings.Driver = {"d1", "bench"};
  settings.DriverGrpc.Host = "127.0.0.1";
  settings.DriverGrpc.Port = port;
  settings.DriverGrpc.Health = {std::chrono::seconds(10), 3};
  settings.DriverGrpc.WaitTime = std::chrono::seconds(1);
  settings.DriverGrpc.Timeout = std::chrono::seconds(600);
  settings.DriverGrpc.Limit = 100;

  auto figures = platform.figures();
  {
    // The inner scope destroys the host before the server is shut down, since the idle handlers
    // return only once their client side has gone.
    rowcast::host::Host host(settings, nullptr, nullptr);
    host.StartSession(std::make_shared<EchoDriver>());
    const Figures f = figures.get();
    std::printf("run_round_trip_us: %.1f us (goal <= 500)\n", f.round_trip_us);
    std::printf("run_replies_per_s: %.0f replies/s (goal >= 5000)\n", f.replies_per_s);
    // Puts the figures out before the host is torn down.
    std::fflush(stdout);
  }
  // Without a deadline this waits for the running handlers to return.
  server->Shutdown();
}
