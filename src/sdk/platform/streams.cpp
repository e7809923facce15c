// The seven request streams: what each request becomes for the driver, the
// GrpcResult reply, the fault guard and the Start stream's bookkeeping.
#include <fmt/format.h>

#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include "driver.grpc.pb.h"
#include "sdk/base/json_reader.h"
#include "sdk/base/mutex.h"
#include "sdk/api/tcp_suggest.h"
#include "sdk/entity/json.h"
#include "sdk/logger/logger.h"
#include "sdk/platform/grpc_metadata.h"
#include "sdk/platform/session_connection.h"
#include "sdk/platform/session_streams.h"
#include "sdk/platform/start_config.h"

namespace rowcast::platform {
namespace {

using Stub = ::driver::DriverService::Stub;

constexpr std::string_view kNoDriver = "驱动尚未加载";
constexpr std::string_view kUnknownFault = "unknown exception";

// ---------------------------------------------------------------------------
// One open stream, shared by its receive loop and the request tasks that
// reply on it. Writes are serialised; once the sending side is half-closed
// (the stream ended), late replies fail instead of touching the call.

template <class Out, class In>
class StreamLink {
 public:
  explicit StreamLink(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~StreamLink() {
    if (registered_) conn_->Unregister(call_);
  }
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  // Opens the stream; false when the connection is closed already.
  template <class OpenFn>
  bool Open(const Context& ctx, OpenFn open) {
    registered_ = conn_->Register(call_);
    if (!registered_) return false;
    AttachMetadata(ctx, call_);
    rw_ = open(conn_->stub(), &call_);
    return true;
  }

  bool Receive(In& request) { return rw_->Read(&request); }

  Status Send(const Out& reply) {
    // An oversized message would make gRPC cancel the whole stream; refuse
    // just this reply, so the other requests of the stream are not hurt.
    const auto size = reply.ByteSizeLong();
    if (static_cast<std::int64_t>(size) > conn_->limitBytes()) {
      return Fail(fmt::format("rpc error: code = ResourceExhausted desc = trying to send message larger than max "
                              "({} vs. {})",
                              size, conn_->limitBytes()));
    }
    MutexLock lock(send_mu_);
    if (half_closed_) return Fail("SendMsg called after CloseSend");
    if (!rw_->Write(reply)) return Fail("rpc error: the stream has ended");
    return {};
  }

  // Half-closes the sending side; later sends fail.
  bool HalfClose() {
    MutexLock lock(send_mu_);
    half_closed_ = true;
    return rw_->WritesDone();
  }

  grpc::Status Finish() { return rw_->Finish(); }

 private:
  // Declared first: the channel must outlive the call running on it.
  const std::shared_ptr<Connection> conn_;
  grpc::ClientContext call_;
  std::unique_ptr<grpc::ClientReaderWriter<Out, In>> rw_;
  bool registered_ = false;

  Mutex send_mu_;
  bool half_closed_ GUARDED_BY(send_mu_) = false;
};

// ---------------------------------------------------------------------------
// The reply envelope and the fault guard.

entity::GrpcResult Failure(std::string text) { return entity::GrpcResult{400, std::move(text), Value()}; }

std::string EncodeResult(const entity::GrpcResult& result) {
  auto json = entity::ToJson(result);
  if (json) return std::move(*json);
  // A result without a JSON form (a NaN, an infinity): the platform gets
  // the reason rather than an empty reply it cannot read.
  return *entity::ToJson(Failure(json.error().text()));
}

entity::GrpcResult FaultCarrying(const Error& err) {
  const Error traced = err.has_stack() ? err : err.WithStack();
  logger::Default().Errorf("{}", traced.Detailed());
  return Failure(err.text());
}

// Runs one driver operation; a fault inside it becomes a 400 reply instead
// of ending the process. The fault's log line carries no request fields.
template <class Op>
entity::GrpcResult Guarded(Op&& op) {
  try {
    Result<Value> out = op();
    if (!out) return Failure(out.error().text());
    return entity::GrpcResult{200, "", std::move(*out)};
  } catch (const Error& err) {
    return FaultCarrying(err);
  } catch (const std::bad_expected_access<Error>& fault) {
    return FaultCarrying(fault.error());
  } catch (const std::exception& fault) {
    logger::Default().Errorf("{}", fault.what());
    return Failure(fault.what());
  } catch (...) {
    logger::Default().Errorf("{}", kUnknownFault);
    return Failure(std::string(kUnknownFault));
  }
}

Bytes ToBytes(const std::string& data) { return Bytes(data.begin(), data.end()); }

template <class T>
Result<Value> AsValue(Result<T> out) {
  if (!out) return Fail(out.error());
  return Value(std::move(*out));
}

// ---------------------------------------------------------------------------
// The streams. Each names its messages, how to open it, the log fields a
// request adds, the driver operation and the reply.

struct SchemaStream {
  using In = ::driver::SchemaRequest;
  using Out = ::driver::SchemaResult;
  static constexpr std::size_t kIndex = 0;
  static constexpr std::string_view kSendFailure = "schema: 配置返回到驱动管理错误";
  static auto Open(Stub& stub, grpc::ClientContext* call) { return stub.SchemaStream(call); }
  static Context Fields(const In&, Context ctx) { return ctx; }
  static Result<Value> Call(const StreamEnv& env, const Context& ctx, const In&) {
    return AsValue(env.driver->Schema(ctx, env.app));
  }
  static Out Reply(const In& in, std::string body) {
    Out out;
    out.set_request(in.request());
    out.set_message(std::move(body));
    return out;
  }
};

struct StartStream {
  using In = ::driver::StartRequest;
  using Out = ::driver::StartResult;
  static constexpr std::size_t kIndex = 1;
  static constexpr std::string_view kSendFailure = "start: 启动驱动结果返回到驱动管理错误";
  static auto Open(Stub& stub, grpc::ClientContext* call) { return stub.StartStream(call); }
  static Context Fields(const In&, Context ctx) { return ctx; }
  static Result<Value> Call(const StreamEnv& env, const Context& ctx, const In& in) {
    if (Status s = env.driver->Start(ctx, env.app, in.config()); !s) return Fail(s.error());
    return Value();
  }
  static Out Reply(const In& in, std::string body) {
    Out out;
    out.set_request(in.request());
    out.set_message(std::move(body));
    return out;
  }
};

entity::Command CommandOf(const ::driver::RunRequest& in) {
  return entity::Command{in.tableid(), in.id(), in.serialno(), ToBytes(in.command())};
}

::driver::RunResult RunReply(const ::driver::RunRequest& in, std::string body) {
  ::driver::RunResult out;
  out.set_request(in.request());
  out.set_message(std::move(body));
  return out;
}

struct RunStream {
  using In = ::driver::RunRequest;
  using Out = ::driver::RunResult;
  static constexpr std::size_t kIndex = 2;
  static constexpr std::string_view kSendFailure = "执行指令: 执行指令结果返回到驱动管理错误";
  static auto Open(Stub& stub, grpc::ClientContext* call) { return stub.RunStream(call); }
  static Context Fields(const In& in, Context ctx) { return logger::NewTDContext(ctx, in.tableid(), in.id()); }
  static Result<Value> Call(const StreamEnv& env, const Context& ctx, const In& in) {
    return env.driver->Run(ctx, env.app, CommandOf(in));
  }
  static Out Reply(const In& in, std::string body) { return RunReply(in, std::move(body)); }
};

struct WriteTagStream {
  using In = ::driver::RunRequest;
  using Out = ::driver::RunResult;
  static constexpr std::size_t kIndex = 3;
  static constexpr std::string_view kSendFailure = "写数据点: 写数据点执行结果返回到驱动管理错误";
  static auto Open(Stub& stub, grpc::ClientContext* call) { return stub.WriteTagStream(call); }
  static Context Fields(const In& in, Context ctx) { return logger::NewTDContext(ctx, in.tableid(), in.id()); }
  static Result<Value> Call(const StreamEnv& env, const Context& ctx, const In& in) {
    return env.driver->WriteTag(ctx, env.app, CommandOf(in));
  }
  static Out Reply(const In& in, std::string body) { return RunReply(in, std::move(body)); }
};

struct BatchRunStream {
  using In = ::driver::BatchRunRequest;
  using Out = ::driver::BatchRunResult;
  static constexpr std::size_t kIndex = 4;
  static constexpr std::string_view kSendFailure = "批量执行指令: 批量执行指令结果返回到驱动管理错误";
  static auto Open(Stub& stub, grpc::ClientContext* call) { return stub.BatchRunStream(call); }
  static Context Fields(const In& in, Context ctx) { return logger::NewTableContext(ctx, in.tableid()); }
  static Result<Value> Call(const StreamEnv& env, const Context& ctx, const In& in) {
    entity::BatchCommand command{in.tableid(), std::vector<std::string>(in.id().begin(), in.id().end()),
                                 in.serialno(), ToBytes(in.command())};
    return env.driver->BatchRun(ctx, env.app, command);
  }
  static Out Reply(const In& in, std::string body) {
    Out out;
    out.set_request(in.request());
    out.set_message(std::move(body));
    return out;
  }
};

struct DebugStream {
  using In = ::driver::Debug;
  using Out = ::driver::Debug;
  static constexpr std::size_t kIndex = 5;
  static constexpr std::string_view kSendFailure = "调试: 调试结果返回到驱动管理错误";
  static auto Open(Stub& stub, grpc::ClientContext* call) { return stub.DebugStream(call); }
  static Context Fields(const In&, Context ctx) { return ctx; }
  static Result<Value> Call(const StreamEnv& env, const Context& ctx, const In& in) {
    return env.driver->Debug(ctx, env.app, in.data());
  }
  static Out Reply(const In& in, std::string body) {
    Out out;
    out.set_request(in.request());
    out.set_data(std::move(body));
    return out;
  }
};

// The header map of a proxied request: empty without headers; otherwise a
// JSON object of header name to list of values, names kept as they are.
Result<api::Headers> DecodeHeaders(const std::string& text) {
  api::Headers headers;
  if (text.empty()) return headers;
  if (Status s = json::Decode(text, "api::Headers", headers); !s) return Fail(s.error());
  return headers;
}

struct HttpProxyStream {
  using In = ::driver::HttpProxyRequest;
  using Out = ::driver::HttpProxyResult;
  static constexpr std::size_t kIndex = 6;
  static constexpr std::string_view kSendFailure = "httpProxy: 请求结果返回到驱动管理错误";
  static auto Open(Stub& stub, grpc::ClientContext* call) { return stub.HttpProxyStream(call); }
  static Context Fields(const In&, Context ctx) { return ctx; }
  static Result<Value> Call(const StreamEnv& env, const Context& ctx, const In& in) {
    auto headers = DecodeHeaders(in.headers());
    if (!headers) return Fail(fmt::format("httpProxy流错误:{}", headers.error().text()));
    return env.driver->HttpProxy(ctx, env.app, in.type(), *headers, in.data());
  }
  static Out Reply(const In& in, std::string body) {
    Out out;
    out.set_request(in.request());
    out.set_data(std::move(body));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Serving: receive loop, one task per request, reply.

template <class S>
using LinkOf = StreamLink<typename S::Out, typename S::In>;

template <class S>
void SendReply(LinkOf<S>& link, const typename S::In& in, const entity::GrpcResult& result, const Context& ctx,
               std::string_view failure) {
  if (Status s = link.Send(S::Reply(in, EncodeResult(result))); !s) LogWith(ctx, s.error()).Errorf("{}", failure);
}

// The request task: calls the driver with the request's deadline and
// replies, whatever happens in between.
template <class S>
void HandleRequest(const StreamEnv& env, LinkOf<S>& link, const typename S::In& in, const Context& fields) {
  auto [ctx, release] = fields.WithTimeout(env.settings.Grpc.Timeout);
  const entity::GrpcResult result = Guarded([&]() -> Result<Value> {
    if (!env.driver) return Fail(std::string(kNoDriver));
    return S::Call(env, ctx, in);
  });
  SendReply<S>(link, in, result, ctx, S::kSendFailure);
  release();
}

template <class S>
void Dispatch(const StreamEnv& env, const std::shared_ptr<LinkOf<S>>& link, typename S::In in, Context fields) {
  env.tasks.Submit([env, link, in = std::move(in), fields = std::move(fields)] {
    HandleRequest<S>(env, *link, in, fields);
  });
}

// The Start stream's bookkeeping, in the receive loop before the request's
// task starts: log level, group id and configuration cache follow the new
// configuration, unless it does not parse.
void StartBookkeeping(const StreamEnv& env, const std::shared_ptr<LinkOf<StartStream>>& link,
                      ::driver::StartRequest in) {
  Context ctx = logger::NewModuleContext(Context(), std::string(kStreamNames[StartStream::kIndex].module));
  if (Status applied = ApplyStartConfig(in.config(), env.host.cache, env.host.group); !applied) {
    SendReply<StartStream>(*link, in, Failure(applied.error().text()), WithGroup(ctx, env.host.group),
                           "start: 解析配置的错误返回到驱动管理错误");
    return;
  }
  ctx = WithGroup(ctx, env.host.group);
  Dispatch<StartStream>(env, link, std::move(in), std::move(ctx));
}

// The error a stream ended with; a normal end by the platform is the end of input.
Error EndError(const grpc::Status& status) { return status.ok() ? api::EndOfInput() : StatusError(status); }

template <class S>
Status Serve(const StreamEnv& env, const std::shared_ptr<Connection>& conn, const Context& ctx) {
  const StreamName& name = kStreamNames[S::kIndex];
  if (Status ready = conn->WaitReady(); !ready) return ready;
  auto link = std::make_shared<LinkOf<S>>(conn);
  if (!link->Open(ctx, &S::Open)) return Fail(ClosingError());
  LogWith(ctx).Infof("{}: stream连接成功", name.prefix);
  env.streamCount.fetch_add(1);

  typename S::In in;
  while (link->Receive(in)) {
    if constexpr (S::kIndex == StartStream::kIndex) {
      StartBookkeeping(env, link, std::move(in));
    } else {
      Context fields = S::Fields(in, LogContext(name.module, env.host.group));
      Dispatch<S>(env, link, std::move(in), std::move(fields));
    }
    in.Clear();
  }

  env.streamCount.fetch_sub(1);
  const bool halfClosed = link->HalfClose();
  const grpc::Status end = link->Finish();
  // A stream that has already ended with an error, or that the session
  // cancelled by closing its connection, has no sending side left to close:
  // that half-close failing is no news (the end itself is logged by the caller).
  if (!halfClosed && end.ok() && !conn->closed())
    LogWith(ctx, Error("rpc error: the stream has ended")).Errorf("{}: stream关闭错误", name.prefix);
  return Fail(EndError(end));
}

}  // namespace

Status ServeStream(const StreamEnv& env, std::size_t stream, const std::shared_ptr<Connection>& conn,
                   const Context& ctx) {
  switch (stream) {
    case SchemaStream::kIndex: return Serve<SchemaStream>(env, conn, ctx);
    case StartStream::kIndex: return Serve<StartStream>(env, conn, ctx);
    case RunStream::kIndex: return Serve<RunStream>(env, conn, ctx);
    case WriteTagStream::kIndex: return Serve<WriteTagStream>(env, conn, ctx);
    case BatchRunStream::kIndex: return Serve<BatchRunStream>(env, conn, ctx);
    case DebugStream::kIndex: return Serve<DebugStream>(env, conn, ctx);
    case HttpProxyStream::kIndex: return Serve<HttpProxyStream>(env, conn, ctx);
    default: return Fail(fmt::format("no stream number {}", stream));
  }
}

}  // namespace rowcast::platform
