#include "sdk/platform/session_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace rowcast::platform {
namespace {

// How often a stream waiting for the channel looks whether the connection
// was closed meanwhile.
constexpr auto kReadyPollInterval = std::chrono::milliseconds(100);

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// gRPC takes the limits as int; -1 would mean "no limit", which a
// configured size never does.
int MessageLimit(std::int64_t bytes) { return static_cast<int>(std::clamp<std::int64_t>(bytes, 0, INT_MAX)); }

// What one unary call reports back to the thread waiting for it.
struct UnaryOutcome {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  grpc::Status status GUARDED_BY(mu);
};

}  // namespace

Error StatusError(const grpc::Status& status) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message()));
}

Error ClosingError() { return StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing")); }

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& target, std::int64_t limitBytes) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(MessageLimit(limitBytes));
  args.SetMaxSendMessageSize(MessageLimit(limitBytes));
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // gRPC makes a channel for any target text; an unusable target shows up
  // later, as calls that fail.
  if (!channel) return Fail(fmt::format("no channel for target {}", target));
  return std::make_shared<Connection>(Key(), std::move(channel), limitBytes);
}

Connection::Connection(Key, std::shared_ptr<grpc::Channel> channel, std::int64_t limitBytes)
    : channel_(std::move(channel)), stub_(::driver::DriverService::NewStub(channel_)), limitBytes_(limitBytes) {}

Status Connection::WaitReady() {
  for (;;) {
    if (closed()) return Fail(ClosingError());
    const grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
    switch (state) {
      case GRPC_CHANNEL_READY:
        return {};
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return Fail(StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection to the platform failed")));
      case GRPC_CHANNEL_SHUTDOWN:
        return Fail(ClosingError());
      default:
        channel_->WaitForStateChange(state, std::chrono::system_clock::now() + kReadyPollInterval);
    }
  }
}

bool Connection::Register(grpc::ClientContext& call) {
  MutexLock lock(mu_);
  if (closed_) return false;
  calls_.insert(&call);
  return true;
}

void Connection::Unregister(grpc::ClientContext& call) {
  MutexLock lock(mu_);
  calls_.erase(&call);
}

void Connection::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  // Under the lock: a call cannot unregister (and be destroyed) meanwhile.
  for (grpc::ClientContext* call : calls_) call->TryCancel();
}

bool Connection::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

void ApplyDeadline(const Context& ctx, grpc::ClientContext& call) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return;
  const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Clock::now());
  call.set_deadline(std::chrono::system_clock::now() + left);
}

Status CallUnary(const Context& ctx, Connection& conn, const StartUnary& start) {
  if (Status err = ctx.Err(); !err) return err;
  grpc::ClientContext call;
  ApplyDeadline(ctx, call);
  CallRegistration registration(conn, call);
  if (!registration) return Fail(ClosingError());

  // `waiting` ends when the call completes or when `ctx` is done.
  auto [waiting, finished] = ctx.WithCancel();
  auto outcome = std::make_shared<UnaryOutcome>();
  start(&call, [outcome, finished](grpc::Status status) {
    {
      MutexLock lock(outcome->mu);
      outcome->status = std::move(status);
      outcome->done = true;
    }
    outcome->cv.NotifyAll();
    finished();
  });
  waiting.Wait();

  // A passed deadline ends the call by itself (gRPC has the same deadline);
  // a cancellation has to be passed on. Not under the lock: gRPC may run
  // the completion on this thread.
  const Status reason = ctx.Err();
  if (!reason && reason.error().text() == kContextCanceled) call.TryCancel();
  UnaryOutcome& done = *outcome;
  MutexLock lock(done.mu);
  while (!done.done) done.cv.Wait(done.mu);
  if (!done.status.ok()) return Fail(StatusError(done.status));
  return {};
}

}  // namespace rowcast::platform
