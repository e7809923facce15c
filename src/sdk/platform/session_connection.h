// Connection: one gRPC connection of the platform session — the channel,
// the DriverService stub on it, and a register of the calls in flight.
//
// gRPC's C++ channel cannot be closed while calls use it; Close gives it the
// meaning the session needs instead: every registered call (stream or unary)
// is cancelled at once, and every call started later fails with the
// "client connection is closing" error. The channel itself goes when the
// last holder of the Connection lets go of it, so a stream keeps its
// Connection (and with it the channel its call runs on) alive.
//
// Each Connection has a subchannel pool of its own: dialling again really
// makes a new TCP connection instead of reusing the previous one.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "driver.grpc.pb.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/mutex.h"

namespace rowcast::platform {

// "rpc error: code = <Code> desc = <message>", the text a failed call is known by.
Error StatusError(const grpc::Status& status);
// The error of a call on a closed connection.
Error ClosingError();

class Connection {
  // Only Dial makes a Connection.
  struct Key {
    explicit Key() = default;
  };

 public:
  // Creates the channel to `target` (plain text) with both message size
  // limits at `limitBytes`. Does not wait for the connection: a platform
  // that cannot be reached, or a target that names none, shows up in the
  // calls.
  static Result<std::shared_ptr<Connection>> Dial(const std::string& target, std::int64_t limitBytes);

  Connection(Key, std::shared_ptr<grpc::Channel> channel, std::int64_t limitBytes);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::driver::DriverService::Stub& stub() { return *stub_; }
  std::int64_t limitBytes() const { return limitBytes_; }

  // Waits until the channel is ready for a stream. Fails at once when the
  // channel is in transient failure or the connection is closed, as a call
  // that does not wait for readiness would.
  Status WaitReady();

  // Registers a call so Close cancels it; false when already closed (the
  // call must not be started then). REQUIRES: Unregister before `call` goes.
  bool Register(grpc::ClientContext& call) EXCLUDES(mu_);
  void Unregister(grpc::ClientContext& call) EXCLUDES(mu_);

  // Cancels every registered call and refuses new ones. Idempotent.
  void Close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);

 private:
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<::driver::DriverService::Stub> stub_;
  const std::int64_t limitBytes_;

  mutable Mutex mu_;
  std::unordered_set<grpc::ClientContext*> calls_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Registration of one call for as long as the object lives.
class CallRegistration {
 public:
  CallRegistration(Connection& conn, grpc::ClientContext& call) : conn_(conn), call_(call), ok_(conn.Register(call)) {}
  ~CallRegistration() {
    if (ok_) conn_.Unregister(call_);
  }
  CallRegistration(const CallRegistration&) = delete;
  CallRegistration& operator=(const CallRegistration&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  Connection& conn_;
  grpc::ClientContext& call_;
  const bool ok_;
};

// Sets the deadline of `call` from the deadline of `ctx`, if it has one.
void ApplyDeadline(const Context& ctx, grpc::ClientContext& call);

// The start of one unary call in gRPC's callback form:
//   [&](grpc::ClientContext* call, std::function<void(grpc::Status)> done) {
//     conn.stub().async()->Event(call, &request, &response, std::move(done));
//   }
using StartUnary = std::function<void(grpc::ClientContext*, std::function<void(grpc::Status)>)>;

// Runs one unary call on `conn` with the deadline of `ctx`; cancelling `ctx`
// or closing `conn` cancels the call. Returns the call's failure, if any.
Status CallUnary(const Context& ctx, Connection& conn, const StartUnary& start);

}  // namespace rowcast::platform
