// The DriverService wire contract: field numbers and types of every message,
// the exact bytes of the messages the host builds and reads, enumeration
// values, and the full method names a generated stub puts on the wire.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "driver.grpc.pb.h"
#include "driver.pb.h"
#include "hex_text.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

using rowcast::testing::HexOf;

// Reverse of Hex: takes two digits at a time, so "0a02" gives two bytes. The bound i + 1 < size
// drops a lone digit at the end, and a pair with no digit to parse makes std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// "1 id string; 2 data bytes; ..." in field-number order, "repeated " before
// list fields, enum and message fields by their short type name.
std::string FieldList(const Descriptor* message) {
  std::string out;
  // field(i) goes by position in the .proto declaration, not by number, so moving a declaration
  // changes this text even though the wire format stays the same.
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* f = message->field(i);
    // The separator goes in front of each item but the first, so a message without fields gives
    // "", as api::EmptyRequest expects.
    if (!out.empty()) out += "; ";
    out += std::to_string(f->number()) + " " + (f->is_repeated() ? "repeated " : "") + f->name() +
           " ";
    // enum_type() and message_type() are null for fields of other kinds, which fall through to the
    // declared scalar type. That keeps string and bytes apart, although both use the same wire
    // type.
    if (f->enum_type() != nullptr) out += f->enum_type()->name();
    else if (f->message_type() != nullptr) out += f->message_type()->name();
    else out += f->type_name();
  }
  return out;
}

// One expected shape, with fields written in FieldList's format. The descriptor is borrowed from
// protobuf's generated pool, which keeps it for the life of the process, so nothing here frees it.
struct MessageShape {
  const Descriptor* message;
  std::string fields;
};

// Compares the whole field text, so adding, removing, renaming, renumbering or retyping a field
// fails here. A deliberate change to the .proto needs its row changed in the same step.
TEST(ProtocolTest, EveryMessageHasTheAgreedFieldsAndJsonNames) {
  // driver::Request goes from field 1 straight to field 4. The gap is part of the contract: moving
  // data to field 2 would change its tag byte, and peers would no longer find it.
  const std::vector<MessageShape> shapes = {
      {driver::UpdateRequest::descriptor(), "1 id string; 2 data bytes"},
      {driver::Response::descriptor(), "1 status bool; 2 code int32; 3 info string; 4 detail string; 5 result bytes"},
      {driver::HealthCheckRequest::descriptor(), "1 service string; 2 projectId string; 3 driverId string"},
      {driver::HealthCheckResponse::descriptor(), "1 status ServingStatus; 2 repeated errors Error"},
      {driver::Error::descriptor(), "1 code ErrorCode; 2 message string"},
      {driver::Request::descriptor(), "1 project string; 4 data bytes"},
      {driver::TableDataRequest::descriptor(), "1 projectId string; 2 service string; 3 driverId string; 4 tableId string; 5 tableDataId string"},
      {driver::UpdateDeviceRequest::descriptor(), "1 request string; 2 tableId string; 3 data bytes"},
      {driver::UpdateDeviceResult::descriptor(), "1 request string; 2 status bool; 3 code int32; 4 info string; 5 detail string; 6 result bytes"},
      {driver::SchemaRequest::descriptor(), "1 request string"},
      {driver::SchemaResult::descriptor(), "1 request string; 2 message bytes"},
      {driver::StartRequest::descriptor(), "1 request string; 2 config bytes"},
      {driver::StartResult::descriptor(), "1 request string; 2 message bytes"},
      {driver::RunRequest::descriptor(), "1 request string; 2 tableId string; 3 id string; 4 serialNo string; 5 command bytes"},
      {driver::RunResult::descriptor(), "1 request string; 2 message bytes"},
      {driver::BatchRunRequest::descriptor(), "1 request string; 2 tableId string; 3 repeated id string; 4 serialNo string; 5 command bytes"},
      {driver::BatchRunResult::descriptor(), "1 request string; 2 message bytes"},
      {driver::Debug::descriptor(), "1 request string; 2 data bytes"},
      {driver::HttpProxyRequest::descriptor(), "1 request string; 2 type string; 3 headers bytes; 4 data bytes"},
      {driver::HttpProxyResult::descriptor(), "1 request string; 2 data bytes"},
      {driver::ClientHttpProxyRequest::descriptor(), "1 projectId string; 2 type string; 3 groupId string; 4 headers bytes; 5 data bytes"},
      {api::TokenRequest::descriptor(), "1 ak string; 2 sk string"},
      {api::TokenResponse::descriptor(), "1 tokenType string; 2 expiresAt int64; 3 accessToken string"},
      {api::EmptyRequest::descriptor(), ""},
      {api::QueryRequest::descriptor(), "1 query bytes"},
      {api::GetOrDeleteRequest::descriptor(), "1 id string"},
      {api::GetRequestName::descriptor(), "1 name string"},
      {api::UpdateRequest::descriptor(), "1 id string; 2 data bytes"},
      {api::UpdateFilter::descriptor(), "1 query bytes; 2 data bytes"},
      {api::CreateRequest::descriptor(), "1 data bytes"},
      {api::Response::descriptor(), "1 status bool; 2 code int32; 3 info string; 4 detail string; 5 result bytes; 6 count int64"},
  };
  for (const auto& shape : shapes) {
    // The checks below run on the same lines for each message, so the trace is what tells which
    // message failed.
    SCOPED_TRACE(shape.message->full_name());
    EXPECT_EQ(FieldList(shape.message), shape.fields);
    EXPECT_EQ(shape.message->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    for (int i = 0; i < shape.message->field_count(); ++i) {
      const FieldDescriptor* f = shape.message->field(i);
      // By default protobuf derives the JSON name by camel-casing the field name: project_id would
      // become projectId and fail here. Equality means JSON uses the exact .proto spelling.
      EXPECT_EQ(f->json_name(), f->name());
      // In proto3 a scalar has presence when it is marked optional or sits in a oneof. Neither is
      // allowed here, so a reader cannot tell an unset scalar from a zero or empty one. Singular
      // message fields have presence by nature and are exempt.
      EXPECT_FALSE(f->has_presence() && !f->is_repeated() && f->message_type() == nullptr)
          << f->name() << " must be a plain proto3 field without presence";
    }
  }
}

// The message is built when serialize is called, inside the loop, not while the table is set up.
// The hex is mostly split into one literal per field, which the compiler joins.
struct WireCase {
  std::string name;
  std::function<std::string()> serialize;
  std::string hex;
};

TEST(ProtocolTest, MessagesEncodeToTheseBytes) {
  const std::vector<WireCase> cases = {
      {"Request carries data under field 4 (tag 0x22)",
       [] {
         driver::Request m;
         m.set_project("p1");
         m.set_data("x");
         return m.SerializeAsString();
       },
       "0a0270312201" "78"},
      {"Request without project: only field 4",
       [] {
         driver::Request m;
         m.set_data("{}");
         return m.SerializeAsString();
       },
       "22027b7d"},
      {"RunRequest with empty command carries no field 5",
       [] {
         driver::RunRequest m;
         m.set_request("r1");
         m.set_tableid("t1");
         m.set_id("d1");
         m.set_serialno("s1");
         return m.SerializeAsString();
       },
       "0a027231" "12027431" "1a026431" "22027331"},
      {"RunRequest with a command carries it as field 5",
       [] {
         driver::RunRequest m;
         m.set_request("r1");
         m.set_command("{}");
         return m.SerializeAsString();
       },
       "0a027231" "2a027b7d"},
      {"BatchRunRequest with three ids carries field 3 three times",
       [] {
         driver::BatchRunRequest m;
         m.set_request("r");
         m.add_id("a");
         m.add_id("b");
         m.add_id("c");
         m.set_serialno("s");
         return m.SerializeAsString();
       },
       "0a0172" "1a0161" "1a0162" "1a0163" "220173"},
      {"BatchRunRequest with no ids carries no field 3",
       [] {
         driver::BatchRunRequest m;
         m.set_request("r");
         m.set_tableid("t");
         return m.SerializeAsString();
       },
       "0a0172" "120174"},
      {"HealthCheckRequest",
       [] {
         driver::HealthCheckRequest m;
         m.set_service("s1");
         m.set_projectid("p1");
         m.set_driverid("d1");
         return m.SerializeAsString();
       },
       "0a027331" "12027031" "1a026431"},
      {"HealthCheckResponse SERVING with one Run error",
       [] {
         driver::HealthCheckResponse m;
         m.set_status(driver::HealthCheckResponse::SERVING);
         auto* e = m.add_errors();
         e->set_code(driver::Error::Run);
         e->set_message("m");
         return m.SerializeAsString();
       },
       "0801" "1205" "0802" "12016d"},
      {"HealthCheckResponse UNKNOWN is the empty message",
       [] { return driver::HealthCheckResponse().SerializeAsString(); }, ""},
      {"TableDataRequest",
       [] {
         driver::TableDataRequest m;
         m.set_projectid("p");
         m.set_service("s");
         m.set_driverid("d");
         m.set_tableid("t");
         m.set_tabledataid("x");
         return m.SerializeAsString();
       },
       "0a0170" "120173" "1a0164" "220174" "2a0178"},
      {"Response: status, code 200, info, result",
       [] {
         driver::Response m;
         m.set_status(true);
         m.set_code(200);
         m.set_info("i");
         m.set_result("{}");
         return m.SerializeAsString();
       },
       "0801" "10c801" "1a0169" "2a027b7d"},
      {"HttpProxyRequest",
       [] {
         driver::HttpProxyRequest m;
         m.set_request("r");
         m.set_type("GET");
         m.set_headers("{}");
         m.set_data("d");
         return m.SerializeAsString();
       },
       "0a0172" "1203474554" "1a027b7d" "220164"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(c.serialize()), c.hex) << c.name;
  }
}

TEST(ProtocolTest, RunRequestWithoutField5ReadsAsEmptyCommand) {
  driver::RunRequest m;
  // ParseFromString clears the message before reading. With a merging parse, "stale" would
  // survive, because the input has no field 5 to overwrite it.
  m.set_command("stale");
  ASSERT_TRUE(m.ParseFromString(Unhex("0a027231" "12027431")));
  EXPECT_EQ(m.request(), "r1");
  EXPECT_EQ(m.tableid(), "t1");
  EXPECT_EQ(m.command(), "");
}

TEST(ProtocolTest, BatchRunRequestReadsRepeatedIdsInOrder) {
  driver::BatchRunRequest m;
  // The ids arrive as c, a, b with request between them. A parser must accept fields in any order
  // and keep repeated values in arrival order, so neither sorting nor the gap may disturb the
  // result.
  ASSERT_TRUE(m.ParseFromString(Unhex("1a0163" "0a0172" "1a0161" "1a0162")));
  // ASSERT rather than EXPECT, because the id(i) calls below need three elements to exist.
  ASSERT_EQ(m.id_size(), 3);
  EXPECT_EQ(m.id(0), "c");
  EXPECT_EQ(m.id(1), "a");
  EXPECT_EQ(m.id(2), "b");
  EXPECT_EQ(m.request(), "r");
}

// Checks each name in both directions, name to number and back. The value counts then close the
// list, so a newly added value fails until it is entered here.
TEST(ProtocolTest, EnumerationValues) {
  const std::vector<std::pair<std::string, int>> serving = {
      {"UNKNOWN", 0}, {"SERVING", 1}, {"NOT_SERVING", 2}, {"SERVICE_UNKNOWN", 3}};
  for (const auto& [name, number] : serving) {
    driver::HealthCheckResponse::ServingStatus value;
    ASSERT_TRUE(driver::HealthCheckResponse::ServingStatus_Parse(name, &value)) << name;
    EXPECT_EQ(value, number) << name;
    EXPECT_EQ(driver::HealthCheckResponse::ServingStatus_Name(value), name);
  }
  EXPECT_EQ(driver::HealthCheckResponse::ServingStatus_descriptor()->value_count(), 4);

  // Schema is 0, the proto3 default, so an Error with that code carries no code field on the wire
  // and reads the same as one whose code was never set.
  const std::vector<std::pair<std::string, int>> codes = {
      {"Schema", 0}, {"Start", 1}, {"Run", 2}, {"Write", 3},
      {"BatchRun", 4}, {"Debug", 5}, {"Health", 6}};
  for (const auto& [name, number] : codes) {
    driver::Error::ErrorCode value;
    ASSERT_TRUE(driver::Error::ErrorCode_Parse(name, &value)) << name;
    EXPECT_EQ(value, number) << name;
    EXPECT_EQ(driver::Error::ErrorCode_Name(value), name);
  }
  EXPECT_EQ(driver::Error::ErrorCode_descriptor()->value_count(), 7);
}

// Records the method name of every call that reaches the server and answers
// UNIMPLEMENTED.
class MethodRecorder final : public grpc::CallbackGenericService {
 public:
  // No other service is registered on the test's server, so each call lands here. The name is
  // stored before the base class supplies the reactor that ends the call, so once the client has
  // its status, last() already returns this call's method.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      // gRPC calls this on its own threads while the test reads from another. The inner scope
      // releases the lock before the base class runs.
      std::lock_guard lock(mu_);
      last_ = ctx->method();
    }
    return grpc::CallbackGenericService::CreateReactor(ctx);
  }
  // Returns a copy made under the lock, so the caller holds no reference into last_.
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

// Takes over the stream, half-closes it, then blocks in Finish until the server's status arrives.
// That wait ensures the method was recorded and the call is over before its ClientContext goes.
// The status is dropped because UNIMPLEMENTED is the expected answer.
template <class Stream>
void CloseStream(Stream stream) {
  stream->WritesDone();
  (void)stream->Finish();
}

TEST(ProtocolTest, StubSendsTheFullMethodNames) {
  // The builder keeps only a raw pointer to the recorder. Declaring it before the server means it
  // is destroyed after it.
  MethodRecorder recorder;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which avoids clashes between parallel runs.
  // BuildAndStart writes the chosen number to port, so the channel can be created only after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&recorder);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = driver::DriverService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  using Call = std::function<void(driver::DriverService::Stub&, grpc::ClientContext*)>;
  // The {} arguments are default-constructed requests, since only the path is under test. The
  // lambdas also pin signatures: a method whose response type changed, or that switched between
  // unary and streaming, would no longer compile.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"HealthCheck", [](auto& s, auto* c) { driver::HealthCheckResponse r; (void)s.HealthCheck(c, {}, &r); }},
      {"Event", [](auto& s, auto* c) { driver::Response r; (void)s.Event(c, {}, &r); }},
      {"CommandLog", [](auto& s, auto* c) { driver::Response r; (void)s.CommandLog(c, {}, &r); }},
      {"UpdateTableData", [](auto& s, auto* c) { driver::Response r; (void)s.UpdateTableData(c, {}, &r); }},
      {"FindTableData", [](auto& s, auto* c) { driver::Response r; (void)s.FindTableData(c, {}, &r); }},
      {"SchemaStream", [](auto& s, auto* c) { CloseStream(s.SchemaStream(c)); }},
      {"StartStream", [](auto& s, auto* c) { CloseStream(s.StartStream(c)); }},
      {"RunStream", [](auto& s, auto* c) { CloseStream(s.RunStream(c)); }},
      {"WriteTagStream", [](auto& s, auto* c) { CloseStream(s.WriteTagStream(c)); }},
      {"BatchRunStream", [](auto& s, auto* c) { CloseStream(s.BatchRunStream(c)); }},
      {"DebugStream", [](auto& s, auto* c) { CloseStream(s.DebugStream(c)); }},
      {"HttpProxyStream", [](auto& s, auto* c) { CloseStream(s.HttpProxyStream(c)); }},
      {"BatchCommand", [](auto& s, auto* c) { api::Response r; (void)s.BatchCommand(c, {}, &r); }},
      {"ChangeCommand", [](auto& s, auto* c) { api::Response r; (void)s.ChangeCommand(c, {}, &r); }},
      {"HttpProxy", [](auto& s, auto* c) { api::Response r; (void)s.HttpProxy(c, {}, &r); }},
  };
  for (const auto& [procedure, call] : calls) {
    // A ClientContext serves one call only, so each pass needs a fresh one.
    grpc::ClientContext context;
    call(*stub, &context);
    // The calls block until finished and run one after another, so last() belongs to this one. For
    // the first row it must be "/driver.DriverService/HealthCheck".
    EXPECT_EQ(recorder.last(), "/driver.DriverService/" + procedure);
  }
  server->Shutdown();
}

TEST(ProtocolTest, WriteTagStreamCarriesTheRunStreamMessages) {
  // The service is looked up in the file that declares RunRequest, so moving DriverService to
  // another .proto makes this null.
  const auto* service = driver::RunRequest::descriptor()->file()->FindServiceByName("DriverService");
  ASSERT_NE(service, nullptr);
  const auto* run = service->FindMethodByName("RunStream");
  const auto* write_tag = service->FindMethodByName("WriteTagStream");
  ASSERT_NE(run, nullptr);
  ASSERT_NE(write_tag, nullptr);
  // Types are compared by pointer, which works because the pool holds one descriptor per message
  // type. The client sends RunResult and receives RunRequest, so requests travel from server to
  // client.
  EXPECT_EQ(write_tag->input_type(), driver::RunResult::descriptor());
  EXPECT_EQ(write_tag->output_type(), driver::RunRequest::descriptor());
  EXPECT_EQ(run->input_type(), write_tag->input_type());
  EXPECT_EQ(run->output_type(), write_tag->output_type());
  EXPECT_TRUE(write_tag->client_streaming() && write_tag->server_streaming());
}

}  // namespace
