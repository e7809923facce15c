// The session's pure parts: network-error advice, stream metadata, and what
// the host's platform requests answer before the session exists.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "driver.grpc.pb.h"

#include "sdk/platform/grpc_metadata.h"
#include "sdk/host/host.h"
#include "sdk/api/tcp_suggest.h"
#include "sdk/logger/context_fields.h"
#include "sdk/logger/log_error.h"

namespace rowcast::host {
namespace {

using namespace rowcast::api;

TEST(TcpClientErrSuggestTest, MapsErrorsToAdviceInTableOrder) {
  struct Case {
    Error err;
    int code;
    const char* suggest;  // nullptr: no advice, the error comes back unchanged
  } cases[] = {
      {Error("read tcp 10.0.0.1:50000->10.0.0.2:3306: i/o timeout"), 2, kSuggestTimeout},
      {Error("dial tcp 10.0.0.2:1433: connect: connection refused"), 3, kSuggestRefused},
      {Error("wsarecv: An existing connection was forcibly closed by the remote host."), 3, kSuggestRefused},
      {Error("An established connection was aborted by the software in your host machine"), 3, kSuggestRefused},
      {Error("No connection could be made because the target machine actively refused it"), 3, kSuggestRefused},
      {Error("write tcp 10.0.0.1:50000: write: broken pipe"), 4, kSuggestMaxConnections},
      {Error("read: connection reset by peer"), 4, kSuggestMaxConnections},
      {Error("use of closed network connection"), 4, kSuggestMaxConnections},
      {EndOfInput(), 5, kSuggestPeerClosed},
      {UnexpectedEndOfInput(), 5, kSuggestPeerClosed},
      {Error::Wrap("读取握手包: EOF", EndOfInput()), 5, kSuggestPeerClosed},
      // The first matching test decides: a time-out that also names a refusal is a time-out.
      {Error("connection refused after timeout"), 2, kSuggestTimeout},
      // Plain, case-sensitive text tests; end of input by identity only.
      {Error("Timeout"), 1, nullptr},
      {Error("Connection refused"), 1, nullptr},
      {Error("EOF"), 1, nullptr},
      {Error("access denied for user"), 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    auto [code, err] = TcpClientErrSuggest(c.err);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err.text(), c.err.text());
    const auto* advice = err.payload<logger::LogError>();
    if (c.suggest == nullptr) {
      EXPECT_EQ(advice, nullptr);
      continue;
    }
    ASSERT_NE(advice, nullptr);
    EXPECT_EQ(advice->Suggest, c.suggest);
    EXPECT_EQ(advice->focus, logger::FocusNotice);
    // What the log gets from it.
    Context ctx = logger::NewErrorContext(Context(), err);
    EXPECT_EQ(logger::FromSuggestContext(ctx), c.suggest);
    EXPECT_EQ(logger::FromFocusContext(ctx), logger::FocusNotice);
    EXPECT_EQ(logger::FromDetailContext(ctx), c.err.text());
  }
}

TEST(GrpcMetadataTest, HexTextIsTwoLowerCaseDigitsPerByte) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", ""},
      {"s1", "7331"},
      {"ab", "6162"},
      {"AZ~", "415a7e"},
      {"驱动", "e9a9b1e58aa8"},
      {"\x0f\xf0", "0ff0"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::HexText(c.text), c.hex) << c.text;
}

TEST(GrpcMetadataTest, ContextCarriesTheFourEntriesUnderLowerCaseKeys) {
  Context ctx = platform::GetGrpcContext(Context(), "s1", "p1", "d1", "驱动");
  const platform::Metadata* md = platform::OutgoingMetadata(ctx);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(*md, (platform::Metadata{
                     {"serviceid", "7331"}, {"projectid", "7031"}, {"driverid", "6431"}, {"drivername", "e9a9b1e58aa8"}}));
}

TEST(GrpcMetadataTest, NewMetadataReplacesEarlierMetadata) {
  Context first = platform::GetGrpcContext(Context(), "s1", "p1", "d1", "n1");
  Context second = platform::GetGrpcContext(first, "s2", "p2", "d2", "n2");
  EXPECT_EQ(platform::OutgoingMetadata(second)->front().second, "7332");
  EXPECT_EQ(platform::OutgoingMetadata(second)->size(), 4u);
  EXPECT_EQ(platform::OutgoingMetadata(first)->front().second, "7331");
  EXPECT_EQ(platform::OutgoingMetadata(Context()), nullptr);
}

// A DriverService in this process that keeps the metadata of the last
// HealthCheck it answered (gRPC's own entries left out).
class MetadataProbe final : public driver::DriverService::Service {
 public:
  MetadataProbe() {
    grpc::ServerBuilder builder;
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    stub_ = driver::DriverService::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  ~MetadataProbe() override { server_->Shutdown(); }

  // Makes a call with `call`; what the server received, sorted by key.
  Result<platform::Metadata> Call(grpc::ClientContext& call) {
    driver::HealthCheckResponse response;
    const grpc::Status status = stub_->HealthCheck(&call, {}, &response);
    if (!status.ok()) return Fail(status.error_message());
    std::lock_guard lock(mu_);
    return received_;
  }

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest*,
                           driver::HealthCheckResponse*) override {
    std::lock_guard lock(mu_);
    received_.clear();
    for (const auto& [key, value] : ctx->client_metadata()) {
      std::string name(key.data(), key.size());
      if (name.starts_with("grpc-") || name == "user-agent") continue;
      received_.emplace_back(std::move(name), std::string(value.data(), value.size()));
    }
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  platform::Metadata received_;  // guarded by mu_
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

TEST(GrpcMetadataTest, AttachMetadataWithoutMetadataIsHarmless) {
  MetadataProbe probe;
  // Nothing to attach: the call goes out as it is.
  grpc::ClientContext plain;
  platform::AttachMetadata(Context(), plain);
  auto none = probe.Call(plain);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->empty()) << ::testing::PrintToString(*none);
  // Attached after nothing, the four entries arrive once each.
  grpc::ClientContext call;
  platform::AttachMetadata(Context(), call);
  platform::AttachMetadata(platform::GetGrpcContext(Context(), "s1", "p1", "d1", "n1"), call);
  auto four = probe.Call(call);
  ASSERT_TRUE(four.has_value()) << four.error().text();
  EXPECT_EQ(*four, (platform::Metadata{
                       {"driverid", "6431"}, {"drivername", "6e31"}, {"projectid", "7031"}, {"serviceid", "7331"}}));
}

TEST(PlatformRequestsTest, BeforeTheSessionExistsEveryRequestSaysSo) {
  Host host({}, nullptr, nullptr);
  Value device;
  const Status answers[] = {
      host.WriteEvent(Context(), entity::Event{"t1", "d1", "e1", 1, Value()}),
      host.RunLog(Context(), entity::Log{"s1", "ok", 1, "done"}),
      host.UpdateTableData(Context(), "t1", "r1", Map{}),
      host.FindDevice(Context(), "t1", "d1", device),
  };
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "与平台的连接尚未建立");
  }
}

}  // namespace
}  // namespace rowcast::host
