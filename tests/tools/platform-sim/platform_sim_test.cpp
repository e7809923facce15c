// platform-sim seen from outside: the binary runs as a child process, a test
// drives it through its stdin and talks to it over gRPC as a driver host
// would, and checks the JSON lines it prints.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "hex_text.h"
#include "platform_sim.h"
#include "wait_until.h"
#include "driver.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using rowcast::testing::ChildOptions;
using rowcast::testing::ChildProcess;
using rowcast::testing::Input;
using Metadata = std::vector<std::pair<std::string, std::string>>;

constexpr auto kWait = 20s;

using rowcast::testing::HexOf;

// The metadata a correctly configured host attaches for service s1, project
// p1, driver d1 named "名字".
Metadata HostMetadata() {
  return {{"serviceid", HexOf("s1")},
          {"projectid", HexOf("p1")},
          {"driverid", HexOf("d1")},
          {"drivername", HexOf("名字")}};
}

const std::vector<std::string> kExpectIdentity = {"--expect-service", "s1", "--expect-project", "p1",
                                                  "--expect-driver", "d1", "--expect-driver-name",
                                                  "名字"};

using rowcast::testing::PlatformSim;

// The event lines so far that contain `needle`, as the sim printed them.
std::vector<std::string> LinesWith(PlatformSim& sim, const std::string& needle) {
  std::vector<std::string> found;
  for (auto& line : sim.Lines()) {
    if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

// Waits until at least `count` lines contain `needle`; returns them all
// (fewer when the time ran out).
std::vector<std::string> WaitForLines(PlatformSim& sim, const std::string& needle, std::size_t count = 1) {
  std::vector<std::string> found;
  rowcast::testing::WaitUntil(
      [&] {
        found = LinesWith(sim, needle);
        return found.size() >= count;
      },
      kWait, 5ms);
  return found;
}

// The last line containing `needle` once `count` of them are there.
std::string WaitForLine(PlatformSim& sim, const std::string& needle, std::size_t count = 1) {
  auto found = WaitForLines(sim, needle, count);
  return found.size() >= count ? found.back() : "(no line with " + needle + ")";
}

std::unique_ptr<driver::DriverService::Stub> NewStub(const PlatformSim& sim) {
  return driver::DriverService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(sim.port()), grpc::InsecureChannelCredentials()));
}

// A stream opened by the test in the host's role.
template <class Up, class Down>
struct HostStream {
  std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReaderWriter<Up, Down>> rw;

  grpc::Status Close() {
    rw->WritesDone();
    Down ignored;
    while (rw->Read(&ignored)) {
    }
    return rw->Finish();
  }
};

template <class Up, class Down, class OpenFn>
HostStream<Up, Down> OpenStream(OpenFn open, const Metadata& metadata) {
  HostStream<Up, Down> s;
  for (const auto& [key, value] : metadata) s.context->AddMetadata(key, value);
  s.rw = open(s.context.get());
  return s;
}

HostStream<driver::RunResult, driver::RunRequest> OpenRunStream(driver::DriverService::Stub& stub,
                                                               const Metadata& metadata = HostMetadata()) {
  return OpenStream<driver::RunResult, driver::RunRequest>(
      [&](grpc::ClientContext* c) { return stub.RunStream(c); }, metadata);
}

// The HealthCheck answer, waiting up to 5 s for the channel to (re)connect;
// nothing when the call fails.
std::optional<driver::HealthCheckResponse::ServingStatus> HealthNow(
    driver::DriverService::Stub& stub) {
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  driver::HealthCheckResponse response;
  if (!stub.HealthCheck(&context, {}, &response).ok()) return std::nullopt;
  return response.status();
}

// Commands take effect asynchronously: ask until the answer is `want`.
bool HealthBecomes(driver::DriverService::Stub& stub,
                   driver::HealthCheckResponse::ServingStatus want) {
  return rowcast::testing::WaitUntil([&] { return HealthNow(stub) == want; }, kWait);
}

TEST(PlatformSimTest, RunStreamCarriesARequestDownAndPrintsTheReply) {
  PlatformSim sim(kExpectIdentity);
  auto stub = NewStub(sim);
  auto run = OpenRunStream(*stub);
  EXPECT_EQ(WaitForLine(sim, R"("event":"stream-open")"),
            R"({"event":"stream-open","stream":"RunStream","metadata":{"driverid":"6431",)"
            R"("drivername":"e5908de5ad97","projectid":"7031","serviceid":"7331"},"metadataOk":true})");

  sim.Command(R"(send RunStream {"request":"r1","tableId":"t1","id":"d1","serialNo":"s1","command":"e30="})");
  driver::RunRequest request;
  ASSERT_TRUE(run.rw->Read(&request));
  EXPECT_EQ(request.request(), "r1");
  EXPECT_EQ(request.tableid(), "t1");
  EXPECT_EQ(request.id(), "d1");
  EXPECT_EQ(request.serialno(), "s1");
  EXPECT_EQ(request.command(), "{}");

  driver::RunResult reply;
  reply.set_request("r1");
  reply.set_message(R"({"code":200,"error":"","result":{"b":"\u003c","a":[1,2.5]}})");
  ASSERT_TRUE(run.rw->Write(reply));
  // JSON replies are printed as the host sent them.
  EXPECT_EQ(WaitForLine(sim, R"("event":"reply")"),
            R"({"event":"reply","stream":"RunStream","request":"r1",)"
            R"("result":{"code":200,"error":"","result":{"b":"\u003c","a":[1,2.5]}}})");

  EXPECT_TRUE(run.Close().ok());
  EXPECT_EQ(WaitForLine(sim, R"("event":"stream-closed")"),
            R"({"event":"stream-closed","stream":"RunStream"})");
}

TEST(PlatformSimTest, RepliesThatAreNotOneLineOfJsonArePrintedSafely) {
  struct Case {
    std::string payload;
    std::string printed;  // what follows "request":"x",
  };
  const std::vector<Case> cases = {
      {"not json", R"("raw":"not json")"},
      {"", R"("raw":"")"},
      {"{\"code\":400,\n \"error\":\"e\",\n \"result\":null}",
       R"("result":{"code":400,"error":"e","result":null})"},
      {"{\"code\":200", R"("raw":"{\"code\":200")"},
      {"\"text\"", R"("result":"text")"},
  };
  PlatformSim sim;
  auto stub = NewStub(sim);
  auto debug = OpenStream<driver::Debug, driver::Debug>(
      [&](grpc::ClientContext* c) { return stub->DebugStream(c); }, HostMetadata());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    driver::Debug reply;
    reply.set_request("x");
    reply.set_data(cases[i].payload);
    ASSERT_TRUE(debug.rw->Write(reply));
    EXPECT_EQ(WaitForLine(sim, R"("event":"reply")", i + 1),
              R"({"event":"reply","stream":"DebugStream","request":"x",)" + cases[i].printed + "}")
        << "payload: " << cases[i].payload;
  }
  EXPECT_TRUE(debug.Close().ok());
}

TEST(PlatformSimTest, StreamMetadataIsCheckedAgainstTheExpectedIdentity) {
  struct Case {
    std::string name;
    Metadata metadata;
    bool ok;
  };
  auto with = [](std::string key, std::string value) {
    Metadata m = HostMetadata();
    for (auto& [k, v] : m) {
      if (k == key) v = value;
    }
    return m;
  };
  Metadata missing = HostMetadata();
  missing.pop_back();
  Metadata extra = HostMetadata();
  extra.emplace_back("tenant", "7431");
  Metadata repeated = HostMetadata();
  repeated.emplace_back("serviceid", "7331");
  const std::vector<Case> cases = {
      {"all four keys in lower-case hex", HostMetadata(), true},
      {"upper-case hex digits", with("drivername", "E5908DE5AD97"), false},
      {"plain text instead of hex", with("serviceid", "s1"), false},
      {"odd number of digits", with("projectid", "703"), false},
      {"another service id", with("serviceid", HexOf("s2")), false},
      {"driver name missing", missing, false},
      {"a fifth key", extra, false},
      {"a key sent twice", repeated, false},
  };
  PlatformSim sim(kExpectIdentity);
  auto stub = NewStub(sim);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto schema = OpenStream<driver::SchemaResult, driver::SchemaRequest>(
        [&](grpc::ClientContext* c) { return stub->SchemaStream(c); }, cases[i].metadata);
    auto event = nlohmann::json::parse(WaitForLine(sim, R"("event":"stream-open")", i + 1));
    EXPECT_EQ(event["metadataOk"], cases[i].ok) << cases[i].name;
    EXPECT_EQ(event["stream"], "SchemaStream");
    EXPECT_TRUE(schema.Close().ok());
  }
}

TEST(PlatformSimTest, WithoutExpectationsAnyLowerHexIdentityPasses) {
  PlatformSim sim;
  auto stub = NewStub(sim);
  auto run = OpenRunStream(*stub, {{"serviceid", HexOf("x")},
                                   {"projectid", ""},
                                   {"driverid", HexOf("y")},
                                   {"drivername", HexOf("z")}});
  EXPECT_EQ(nlohmann::json::parse(WaitForLine(sim, R"("event":"stream-open")"))["metadataOk"], true);
  EXPECT_TRUE(run.Close().ok());
}

TEST(PlatformSimTest, HealthCheckAnswersAsScripted) {
  PlatformSim sim({"--health-errors", R"([{"code":"Run","message":"m1"},{"code":"Health","message":"m2"}])"});
  auto stub = NewStub(sim);
  {
    grpc::ClientContext context;
    driver::HealthCheckRequest request;
    request.set_service("s1");
    request.set_projectid("p1");
    request.set_driverid("d1");
    driver::HealthCheckResponse response;
    ASSERT_TRUE(stub->HealthCheck(&context, request, &response).ok());
    EXPECT_EQ(response.status(), driver::HealthCheckResponse::SERVING);
    ASSERT_EQ(response.errors_size(), 2);
    EXPECT_EQ(response.errors(0).code(), driver::Error::Run);
    EXPECT_EQ(response.errors(0).message(), "m1");
    EXPECT_EQ(response.errors(1).code(), driver::Error::Health);
    EXPECT_EQ(response.errors(1).message(), "m2");
    EXPECT_EQ(WaitForLine(sim, R"("event":"health")"),
              R"({"event":"health","service":"s1","projectId":"p1","driverId":"d1","answer":"SERVING"})");
  }
  for (auto status : {driver::HealthCheckResponse::NOT_SERVING, driver::HealthCheckResponse::UNKNOWN,
                      driver::HealthCheckResponse::SERVICE_UNKNOWN,
                      driver::HealthCheckResponse::SERVING}) {
    const std::string name = driver::HealthCheckResponse::ServingStatus_Name(status);
    sim.Command("health " + name);
    ASSERT_TRUE(HealthBecomes(*stub, status)) << name;
    grpc::ClientContext context;
    driver::HealthCheckResponse response;
    ASSERT_TRUE(stub->HealthCheck(&context, {}, &response).ok());
    // Error entries go with SERVING answers only.
    EXPECT_EQ(response.errors_size(), status == driver::HealthCheckResponse::SERVING ? 2 : 0) << name;
    EXPECT_NE(LinesWith(sim, R"("answer":")" + name + "\"").size(), 0u) << name;
  }
}

TEST(PlatformSimTest, StartStreamGetsTheConfigurationOnEveryOpening) {
  const std::string config = R"({"id":"i1","debug":true,"groupId":"g1","tables":[]})";
  const auto path = std::filesystem::temp_directory_path() /
                    ("platform_sim_start_" + std::to_string(getpid()) + ".json");
  std::ofstream(path) << config;
  PlatformSim sim({"--start-config", path.string()});
  auto stub = NewStub(sim);
  auto open_start = [&] {
    return OpenStream<driver::StartResult, driver::StartRequest>(
        [&](grpc::ClientContext* c) { return stub->StartStream(c); }, HostMetadata());
  };
  {
    auto start = open_start();
    driver::StartRequest request;
    ASSERT_TRUE(start.rw->Read(&request));
    EXPECT_EQ(request.request(), "start-1");
    EXPECT_EQ(request.config(), config);
    EXPECT_TRUE(start.Close().ok());
  }
  WaitForLine(sim, R"("event":"stream-closed")");
  sim.Command("start");  // refused: no StartStream is open; uses no request id
  EXPECT_EQ(WaitForLine(sim, R"("event":"error")"),
            R"({"event":"error","message":"start: no open StartStream"})");
  auto start = open_start();
  driver::StartRequest request;
  ASSERT_TRUE(start.rw->Read(&request));
  EXPECT_EQ(request.request(), "start-2");
  sim.Command("start");
  ASSERT_TRUE(start.rw->Read(&request));
  EXPECT_EQ(request.request(), "start-3");
  EXPECT_EQ(request.config(), config);

  driver::StartResult reply;
  reply.set_request("start-3");
  reply.set_message(R"({"code":400,"error":"bad","result":null})");
  ASSERT_TRUE(start.rw->Write(reply));
  EXPECT_EQ(WaitForLine(sim, R"("event":"reply")"),
            R"({"event":"reply","stream":"StartStream","request":"start-3",)"
            R"("result":{"code":400,"error":"bad","result":null}})");
  EXPECT_TRUE(start.Close().ok());
  std::filesystem::remove(path);
}

TEST(PlatformSimTest, EndClosesEveryOpenStreamOfThatNameOnly) {
  PlatformSim sim;
  auto stub = NewStub(sim);
  auto run1 = OpenRunStream(*stub);
  auto run2 = OpenRunStream(*stub);
  auto batch = OpenStream<driver::BatchRunResult, driver::BatchRunRequest>(
      [&](grpc::ClientContext* c) { return stub->BatchRunStream(c); }, HostMetadata());
  ASSERT_EQ(WaitForLines(sim, R"("event":"stream-open")", 3).size(), 3u);

  sim.Command("end RunStream");
  for (auto* run : {&run1, &run2}) {
    driver::RunRequest ignored;
    EXPECT_FALSE(run->rw->Read(&ignored));
    EXPECT_TRUE(run->rw->Finish().ok());  // ended with status OK
  }
  EXPECT_EQ(WaitForLines(sim, R"({"event":"stream-closed","stream":"RunStream"})", 2).size(), 2u);

  sim.Command(R"(send BatchRunStream {"request":"b1","id":["a","b","c"]})");
  driver::BatchRunRequest request;
  ASSERT_TRUE(batch.rw->Read(&request));
  EXPECT_EQ(request.id_size(), 3);
  EXPECT_TRUE(batch.Close().ok());
}

TEST(PlatformSimTest, StopClosesStreamsAndPortAndRestartListensOnTheSamePort) {
  PlatformSim sim;
  auto stub = NewStub(sim);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(HealthBecomes(*stub, driver::HealthCheckResponse::SERVING));
    auto run = OpenRunStream(*stub);
    ASSERT_EQ(WaitForLines(sim, R"("event":"stream-open")", cycle).size(), static_cast<std::size_t>(cycle));

    sim.Command("stop");
    ASSERT_EQ(WaitForLines(sim, R"({"event":"stopped"})", cycle).size(), static_cast<std::size_t>(cycle));
    driver::RunRequest ignored;
    EXPECT_FALSE(run.rw->Read(&ignored));
    EXPECT_TRUE(run.rw->Finish().ok());
    // Every stream reports its end before "stopped".
    auto lines = sim.Lines();
    auto stopped = std::find(lines.rbegin(), lines.rend(), R"({"event":"stopped"})");
    EXPECT_NE(std::find(stopped, lines.rend(), R"({"event":"stream-closed","stream":"RunStream"})"),
              lines.rend());

    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 500ms);
    driver::HealthCheckResponse response;
    EXPECT_EQ(stub->HealthCheck(&context, {}, &response).error_code(), grpc::StatusCode::UNAVAILABLE);

    sim.Command("restart");
    EXPECT_EQ(WaitForLine(sim, R"("event":"listening")", cycle + 1),
              R"({"event":"listening","port":)" + std::to_string(sim.port()) + "}");
  }
  ASSERT_TRUE(HealthBecomes(*stub, driver::HealthCheckResponse::SERVING));
}

TEST(PlatformSimTest, UnaryProceduresPrintTheRequestAndGiveTheScriptedAnswer) {
  PlatformSim sim;
  auto stub = NewStub(sim);
  {
    grpc::ClientContext context;
    driver::TableDataRequest request;
    request.set_projectid("p");
    request.set_service("s");
    request.set_driverid("d");
    request.set_tableid("t");
    request.set_tabledataid("x");
    driver::Response response;
    ASSERT_TRUE(stub->FindTableData(&context, request, &response).ok());
    EXPECT_TRUE(response.status());  // the default answer
    EXPECT_EQ(WaitForLine(sim, R"("event":"unary")"),
              R"({"event":"unary","method":"FindTableData","request":{"projectId":"p","service":"s",)"
              R"("driverId":"d","tableId":"t","tableDataId":"x"}})");
  }
  sim.Command(R"(unary Event {"status":false,"info":"boom %d","result":"e30="})");
  driver::Request request;
  request.set_project("p1");
  request.set_data("{}");
  driver::Response response;
  const auto end = std::chrono::steady_clock::now() + kWait;
  do {
    grpc::ClientContext context;
    ASSERT_TRUE(stub->Event(&context, request, &response).ok());
  } while (response.status() && std::chrono::steady_clock::now() < end);
  EXPECT_FALSE(response.status());
  EXPECT_EQ(response.info(), "boom %d");
  EXPECT_EQ(response.result(), "{}");
  EXPECT_EQ(WaitForLine(sim, R"("method":"Event")"),
            R"({"event":"unary","method":"Event","request":{"project":"p1","data":"e30="}})");
  // The other procedures keep the default answer.
  grpc::ClientContext context;
  ASSERT_TRUE(stub->CommandLog(&context, request, &response).ok());
  EXPECT_TRUE(response.status());
}

TEST(PlatformSimTest, BadCommandsArePrintedAsErrorsAndChangeNothing) {
  struct Case {
    std::string command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bogus", "bogus: unknown command"},
      {"send", "send: missing stream name"},
      {"send Nope {}", "send: unknown stream Nope"},
      {"send RunStream {\"request\":", "send: not a driver.RunRequest in JSON form"},
      {"send RunStream {\"requestId\":\"r1\"}", "send: not a driver.RunRequest in JSON form"},
      {"send RunStream {\"request\":\"r1\"}", "send: no open RunStream"},
      {"start", "start: no --start-config given"},
      {"health", "health: unknown health status"},
      {"health serving", "health: unknown health status serving"},
      {"end RunStream", "end: no open RunStream"},
      {"unary Nope {}", "unary: unknown unary procedure Nope"},
      {"unary Event [1]", "unary: not a driver.Response in JSON form"},
      {"restart now", ""},  // extra words are ignored: a restart
  };
  PlatformSim sim;
  auto stub = NewStub(sim);
  std::size_t errors = 0;
  for (const auto& c : cases) {
    sim.Command(c.command);
    if (c.message.empty()) continue;
    auto line = nlohmann::json::parse(WaitForLine(sim, R"("event":"error")", ++errors));
    EXPECT_TRUE(line["message"].get<std::string>().starts_with(c.message))
        << c.command << " -> " << line.dump();
  }
  sim.Command("stop");
  sim.Command("stop");
  EXPECT_EQ(WaitForLine(sim, R"("event":"error")", ++errors),
            R"({"event":"error","message":"stop: not running"})");
  sim.Command("restart");
  ASSERT_TRUE(HealthBecomes(*stub, driver::HealthCheckResponse::SERVING));
}

TEST(PlatformSimTest, ManyStreamsOpenedAndClosedAndCancelled) {
  PlatformSim sim;
  auto stub = NewStub(sim);
  constexpr int kOpenings = 40;
  for (int i = 0; i < kOpenings; ++i) {
    auto run = OpenRunStream(*stub);
    ASSERT_EQ(WaitForLines(sim, R"("event":"stream-open")", i + 1).size(), static_cast<std::size_t>(i + 1));
    if (i % 2 == 0) {
      EXPECT_TRUE(run.Close().ok());
    } else {
      run.context->TryCancel();  // the host goes away without closing
      (void)run.rw->Finish();
    }
  }
  EXPECT_EQ(WaitForLines(sim, R"("event":"stream-closed")", kOpenings).size(),
            static_cast<std::size_t>(kOpenings));
  EXPECT_EQ(HealthNow(*stub), driver::HealthCheckResponse::SERVING);
}

TEST(PlatformSimTest, ConcurrentRepliesOnSeveralStreamsArePrintedWhole) {
  constexpr int kStreams = 4;
  constexpr int kRequests = 50;
  PlatformSim sim;
  auto stub = NewStub(sim);
  std::vector<HostStream<driver::RunResult, driver::RunRequest>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(OpenRunStream(*stub));
  ASSERT_EQ(WaitForLines(sim, R"("event":"stream-open")", kStreams).size(), static_cast<std::size_t>(kStreams));

  // Each stream answers every request at once from its own thread.
  std::vector<std::thread> hosts;
  for (auto& stream : streams) {
    hosts.emplace_back([&stream] {
      driver::RunRequest request;
      for (int n = 0; n < kRequests && stream.rw->Read(&request); ++n) {
        driver::RunResult reply;
        reply.set_request(request.request());
        reply.set_message(R"({"code":200,"error":"","result":")" + std::string(200, 'x') + "\"}");
        stream.rw->Write(reply);
      }
    });
  }
  for (int n = 0; n < kRequests; ++n) {
    sim.Command(R"(send WriteTagStream {"request":"none"})");  // no such stream open: an error
    sim.Command(R"(send RunStream {"request":"r)" + std::to_string(n) + R"("})");
  }
  // Waiting for the lines keeps reading the simulator's output, which it
  // needs to go on (a full pipe would block it).
  auto replies = WaitForLines(sim, R"("event":"reply")", kStreams * kRequests);
  for (auto& host : hosts) host.join();
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kStreams * kRequests));
  std::map<std::string, int> per_request;
  for (const auto& line : replies) {
    auto event = nlohmann::json::parse(line);  // throws on a torn line
    EXPECT_EQ(event["result"]["code"], 200);
    ++per_request[event["request"].get<std::string>()];
  }
  EXPECT_EQ(per_request.size(), static_cast<std::size_t>(kRequests));
  for (const auto& [request, count] : per_request) EXPECT_EQ(count, kStreams) << request;
  for (auto& stream : streams) EXPECT_TRUE(stream.Close().ok());
}

TEST(PlatformSimTest, StopAndRestartWhileRequestsAndRepliesFlow) {
  constexpr int kHosts = 3;
  constexpr int kCycles = 3;
  PlatformSim sim;
  auto stub = NewStub(sim);
  std::atomic<bool> done = false;
  std::atomic<int> opened = 0;
  // Each host thread keeps a RunStream open, answers every request at once
  // and reopens the stream whenever it ends, as a driver host does.
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&] {
      while (!done) {
        auto run = std::make_unique<HostStream<driver::RunResult, driver::RunRequest>>();
        run->context->set_wait_for_ready(true);
        // Short enough for the threads to notice the end of the test soon.
        run->context->set_deadline(std::chrono::system_clock::now() + 3s);
        for (const auto& [key, value] : HostMetadata()) run->context->AddMetadata(key, value);
        run->rw = stub->RunStream(run->context.get());
        ++opened;
        driver::RunRequest request;
        while (run->rw->Read(&request)) {
          driver::RunResult reply;
          reply.set_request(request.request());
          reply.set_message(R"({"code":200,"error":"","result":null})");
          run->rw->Write(reply);
        }
        (void)run->rw->Finish();
      }
    });
  }
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    ASSERT_GE(WaitForLines(sim, R"("event":"stream-open")", cycle * kHosts).size(),
              static_cast<std::size_t>(cycle * kHosts));
    for (int n = 0; n < 100; ++n) {
      sim.Command(R"(send RunStream {"request":"c)" + std::to_string(cycle) + "-" +
                  std::to_string(n) + R"("})");
    }
    sim.Command("stop");  // while requests and replies are still on their way
    ASSERT_EQ(WaitForLines(sim, R"({"event":"stopped"})", cycle).size(), static_cast<std::size_t>(cycle));
    sim.Command("restart");
    ASSERT_EQ(WaitForLines(sim, R"("event":"listening")", cycle + 1).size(),
              static_cast<std::size_t>(cycle + 1));
  }
  done = true;
  sim.Command("quit");
  for (auto& host : hosts) host.join();
  EXPECT_EQ(sim.WaitForExit(kWait), 0) << sim.Dump();
  for (const auto& line : sim.Lines()) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(LinesWith(sim, R"("event":"stream-open")").size(), LinesWith(sim, R"("event":"stream-closed")").size());
}

struct ExitCase {
  std::string name;
  std::function<void(PlatformSim&)> end;
};

TEST(PlatformSimTest, EndsWithStatusZeroOnQuitAndStopSignalsButNotOnEndOfInput) {
  const std::vector<ExitCase> cases = {
      {"quit", [](PlatformSim& sim) { sim.Command("quit"); }},
      {"SIGTERM", [](PlatformSim& sim) { sim.process().Signal(SIGTERM); }},
      {"SIGINT after stdin closed",
       [](PlatformSim& sim) {
         sim.process().CloseStdin();
         auto stub = NewStub(sim);
         EXPECT_EQ(HealthNow(*stub), driver::HealthCheckResponse::SERVING);  // still serving
         sim.process().Signal(SIGINT);
       }},
  };
  for (const auto& c : cases) {
    PlatformSim sim;
    auto stub = NewStub(sim);
    auto run = OpenRunStream(*stub);
    WaitForLine(sim, R"("event":"stream-open")");
    c.end(sim);
    EXPECT_EQ(sim.WaitForExit(kWait), 0) << c.name;
    EXPECT_NE(LinesWith(sim, R"("event":"stopped")").size(), 0u) << c.name;
  }
}

TEST(PlatformSimTest, BadOptionsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--port", "70000"},
      {"--port", "0", "--health", "BUSY"},
      {"--port", "0", "--health-errors", R"([{"code":"Nope","message":"m"}])"},
      {"--port", "0", "--health-errors", "{}"},
      {"--port", "0", "--start-config", "/nonexistent/instance.json"},
      {"--port", "0", "--frobnicate"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {rowcast::testing::BuildDir() + "/tools/platform-sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    EXPECT_EQ(child.Wait(kWait), 2) << testing::PrintToString(args);
    EXPECT_EQ(child.out(), "") << testing::PrintToString(args);
  }
}

TEST(PlatformSimTest, ASecondSimulatorCannotTakeATakenPort) {
  PlatformSim first;
  ChildProcess second({rowcast::testing::BuildDir() + "/tools/platform-sim", "--port",
                       std::to_string(first.port())});
  EXPECT_EQ(second.Wait(kWait), 1);
  EXPECT_EQ(HealthNow(*NewStub(first)), driver::HealthCheckResponse::SERVING);
}

}  // namespace
