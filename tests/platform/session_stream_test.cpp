// The seven request streams against platform-sim: what each request becomes
// for the driver, the GrpcResult the platform gets back, faults, and the
// Start stream's bookkeeping.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "sdk/host/settings.h"
#include "sdk/platform/session.h"
#include "sdk/logger/logger.h"
#include "session_fixture.h"

namespace rowcast::testing {
namespace {


// The whole GrpcResult a successful request is expected to bring back: code 200 and an empty error
// around the driver's result.
Json Ok(Json result) { return Json{{"code", 200}, {"error", ""}, {"result", std::move(result)}}; }
// The counterpart for a failure: code 400, the error text, and a null result.
Json Bad(const std::string& error) { return Json{{"code", 400}, {"error", error}, {"result", nullptr}}; }

// A request with a fixed table, device and serial number (t1, d1, s1), which the expected results
// repeat. `id` is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
std::string RunRequest(const std::string& id, const std::string& command) {
  return R"({"request":")" + id + R"(","tableId":"t1","id":"d1","serialNo":"s1","command":")" + Base64(command) +
         R"("})";
}

// The configuration travels as base64, so text that is not valid JSON can be sent as well.
std::string StartRequest(const std::string& id, const std::string& config) {
  return R"({"request":")" + id + R"(","config":")" + Base64(config) + R"("})";
}

// Unlike the requests tests, nothing is started in SetUp: a test first changes config_ as it needs
// and then calls StartAll, which brings up the host with those settings.
class StreamTest : public SessionTest {};

TEST_F(StreamTest, EveryStreamOpensWithTheIdentityInHexMetadata) {
  StartAll();
  for (const auto& stream : kAllStreams) {
    auto open = sim_->WaitFor(StreamOpen(stream));
    ASSERT_TRUE(open) << stream;
    EXPECT_TRUE((*open)["metadataOk"].get<bool>()) << open->dump();
    // Ordinary gRPC metadata values are limited to ASCII, and the hex form carries the UTF-8
    // driver name within that limit. "s1" is the bytes 73 31, hence 7331; 驱动1 is e9a9b1, e58aa8
    // and 31.
    EXPECT_EQ((*open)["metadata"],
              (Json{{"serviceid", "7331"}, {"projectid", "7031"}, {"driverid", "6431"}, {"drivername", "e9a9b1e58aa831"}}))
        << stream;
  }
  // Each stream logs its opening under its own module name, so the log can be filtered by stream.
  struct Logged {
    const char* msg;
    const char* module;
  } expected[] = {
      {"schema: stream连接成功", "Schema"},           {"start: stream连接成功", "启动驱动"},
      {"执行指令: stream连接成功", "执行指令"},       {"写数据点: stream连接成功", "写数据点"},
      {"批量执行指令: stream连接成功", "批量执行指令"}, {"调试: stream连接成功", "调试"},
      {"httpProxy: stream连接成功", "Http代理"},
  };
  for (const auto& e : expected) {
    auto record = log_.WaitFor(Msg(e.msg));
    ASSERT_TRUE(record) << e.msg;
    EXPECT_EQ((*record)["module"], e.module);
    EXPECT_EQ((*record)["level"], "INFO");
  }
  // Read after the log lines of all seven streams have been seen.
  EXPECT_EQ(host_->session()->streamCount(), 7);
}

TEST_F(StreamTest, EachStreamHandsItsRequestToItsDriverOperation) {
  StartAll();
  // `result` is the complete GrpcResult. Fields left out of a request reach the driver as empty
  // values: a missing command as "", missing ids as an empty array, missing headers as an empty
  // object. Debug and schema give back text, so their result is a JSON string and not an object.
  struct Case {
    const char* name;
    const char* stream;
    std::string request;
    Json result;
  } cases[] = {
      {"run", "RunStream", RunRequest("r1", "{\"on\":1}"),
       Ok({{"command", "{\"on\":1}"}, {"id", "d1"}, {"serialNo", "s1"}, {"table", "t1"}})},
      {"run without command", "RunStream", R"({"request":"r2","tableId":"t1","id":"d1","serialNo":"s1"})",
       Ok({{"command", ""}, {"id", "d1"}, {"serialNo", "s1"}, {"table", "t1"}})},
      {"write tag", "WriteTagStream", RunRequest("w1", "{\"v\":2}"),
       Ok({{"command", "{\"v\":2}"}, {"id", "d1"}, {"serialNo", "s1"}, {"table", "t1"}})},
      {"batch with ids", "BatchRunStream",
       R"({"request":"b1","tableId":"t1","id":["d1","d2","d3"],"serialNo":"s2","command":")" + Base64("go") + R"("})",
       Ok({{"command", "go"}, {"ids", {"d1", "d2", "d3"}}, {"serialNo", "s2"}, {"table", "t1"}})},
      {"batch without ids", "BatchRunStream", R"({"request":"b2","tableId":"t1","serialNo":"s3"})",
       Ok({{"command", ""}, {"ids", Json::array()}, {"serialNo", "s3"}, {"table", "t1"}})},
      {"debug", "DebugStream", R"({"request":"g1","data":")" + Base64("{\"dsn\":\"x\"}") + R"("})",
       Ok("{\"dsn\":\"x\"}")},
      {"schema", "SchemaStream", R"({"request":"c1"})", Ok("{\"tables\":\"<t1> & <t2>\"}")},
      {"proxy without headers", "HttpProxyStream",
       R"({"request":"h1","type":"GET","data":")" + Base64("q=1") + R"("})",
       Ok({{"body", "q=1"}, {"headers", Json::object()}, {"type", "GET"}})},
      {"proxy with headers", "HttpProxyStream",
       R"({"request":"h2","type":"POST","headers":")" + Base64(R"({"X-Token":["a","b"],"accept":[]})") + R"("})",
       Ok({{"body", ""}, {"headers", {{"X-Token", {"a", "b"}}, {"accept", Json::array()}}}, {"type", "POST"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is taken from the request itself, so the two cannot drift apart in the table.
    const std::string id = Json::parse(c.request)["request"];
    EXPECT_EQ(Ask(c.stream, id, c.request), c.result);
  }
}

TEST_F(StreamTest, RunRequestLogsCarryTableDeviceModuleAndGroup) {
  // Set before StartAll, so that the host's log records carry the group without a Start request
  // having been sent.
  config_.GroupID = "g1";
  StartAll();
  Ask("RunStream", "r1", RunRequest("r1", "x"));
  auto record = log_.WaitFor(Msg("driver Run"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["table"], "t1");
  EXPECT_EQ((*record)["tableData"], "d1");
  EXPECT_EQ((*record)["module"], "执行指令");
  EXPECT_EQ((*record)["group"], "g1");
}

TEST_F(StreamTest, MalformedProxyHeadersAreAnsweredWithoutCallingTheDriver) {
  StartAll();
  // Each entry breaks a different rule: no JSON at all, an array in place of the object, a header
  // value that is not an array, and an array element that is not a string.
  const std::string cases[] = {"not json", "[\"a\"]", R"({"X-A":"one"})", R"({"X-A":[1]})"};
  int n = 0;
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers);
    const std::string id = "bad" + std::to_string(++n);
    Json result = Ask("HttpProxyStream", id,
                      R"({"request":")" + id + R"(","type":"GET","headers":")" + Base64(headers) + R"("})");
    EXPECT_EQ(result["code"], 400);
    EXPECT_TRUE(result["error"].get<std::string>().starts_with("httpProxy流错误:")) << result.dump();
    // Longer than the prefix alone, so a reason has to follow it.
    EXPECT_GT(result["error"].get<std::string>().size(), std::string("httpProxy流错误:").size());
    EXPECT_TRUE(result["result"].is_null());
  }
  // The driver's call count shows that the 400s came from the header check and not from the
  // driver.
  EXPECT_EQ(driver_->httpProxyCalls(), 0);
}

TEST_F(StreamTest, FailuresAndFaultsAreAnswered400WhileTheStreamCarriesOn) {
  StartAll();
  // The commands steer the fixture's driver: returning an error, then throwing its own error type,
  // a standard exception and an int. The last case is an ordinary command and succeeds only if the
  // stream outlived the ones before it.
  struct Case {
    const char* command;
    Json result;
  } cases[] = {
      {"fail", Bad("执行失败")},
      {"throw-error", Bad("驱动内部错误")},
      {"throw-std", Bad("std fault")},
      {"throw-int", Bad("unknown exception")},
      // A result without a JSON form: the reason goes back, not empty bytes.
      {"nan", Bad("json: unsupported value: NaN")},
      {"after the faults", Ok({{"command", "after the faults"}, {"id", "d1"}, {"serialNo", "s1"}, {"table", "t1"}})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = "f" + std::to_string(++n);
    // Ask waits for the answer before the next case is sent, so the requests meet the stream one
    // at a time and in this order.
    EXPECT_EQ(Ask("RunStream", id, RunRequest(id, c.command)), c.result);
  }
  // The fault that carries an error is logged with a call stack, without request fields.
  auto fault = log_.WaitFor(MsgStartsWith("驱动内部错误\n"));
  ASSERT_TRUE(fault);
  EXPECT_EQ((*fault)["level"], "ERROR");
  EXPECT_FALSE(fault->contains("table")) << fault->dump();
  EXPECT_FALSE(fault->contains("module")) << fault->dump();
  auto plain = log_.WaitFor(Msg("std fault"));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["level"], "ERROR");
  EXPECT_TRUE(log_.WaitFor(Msg("unknown exception")));
  // The stream was never reopened.
  EXPECT_EQ(sim_->Matching(StreamOpen("RunStream")).size(), 1u);
}

TEST_F(StreamTest, TheDriverSeesTheRequestDeadline) {
  // The driver operation waits on its context, which has to end after these 300 ms; its error is
  // then sent back as a normal 400 reply.
  config_.DriverGrpc.Timeout = std::chrono::milliseconds(300);
  StartAll();
  EXPECT_EQ(Ask("WriteTagStream", "late", RunRequest("late", "await")), Bad("context deadline exceeded"));
}

TEST_F(StreamTest, RepliesGoOutAsTheyAreReadyEachWithItsOwnRequestId) {
  StartAll();
  const std::size_t from = sim_->mark();
  // The slow request goes first, so a host that handled the stream's requests strictly in turn
  // would answer it first and fail the order checked below.
  sim_->Command("send RunStream " + RunRequest("slow", "sleep:800"));
  sim_->Command("send RunStream " + RunRequest("fast", "quick"));
  // The slow reply is expected last, so once it is here both should have been recorded.
  auto slow = sim_->WaitFor(Reply("RunStream", "slow"), from);
  ASSERT_TRUE(slow);
  auto replies = sim_->Matching(Event("reply"), from);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["request"], "fast");
  EXPECT_EQ(replies[0]["result"]["result"]["command"], "quick");
  EXPECT_EQ(replies[1]["request"], "slow");
  EXPECT_EQ(replies[1]["result"]["result"]["command"], "sleep:800");
}

TEST_F(StreamTest, ManyConcurrentRepliesOnOneStreamAllArriveWhole) {
  StartAll();
  const std::size_t from = sim_->mark();
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i)
    sim_->Command("send WriteTagStream " + RunRequest("m" + std::to_string(i), "sleep:" + std::to_string(i % 7)));
  ASSERT_TRUE(sim_->WaitForCount(Event("reply"), kRequests, from));
  std::set<std::string> ids;
  for (const auto& reply : sim_->Matching(Event("reply"), from)) {
    EXPECT_EQ(reply["result"]["code"], 200) << reply.dump();
    ids.insert(reply["request"].get<std::string>());
  }
  // A set drops repeated ids, so 200 entries out of 200 replies mean that each request was
  // answered exactly once.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
}

TEST_F(StreamTest, MessagesAreBoundByTheConfiguredLimitBothWays) {
  // One MiB is 1048576 bytes, so the 1100000 byte payloads below are just over the limit and the
  // 1000 byte one is far under it.
  config_.DriverGrpc.Limit = 1;  // MiB
  config_.DriverGrpc.Health.Retry = 100;  // no stream-count check during the test
  StartAll();
  // A reply over the limit is not sent; the stream serves the next request.
  const std::size_t from = sim_->mark();
  sim_->Command("send RunStream " + RunRequest("huge", "big:1100000"));
  // The host's log is where the lost reply shows up, as the platform gets nothing for that
  // request.
  auto lost = log_.WaitFor(Msg("执行指令: 执行指令结果返回到驱动管理错误"));
  ASSERT_TRUE(lost);
  EXPECT_TRUE((*lost)["detail"].get<std::string>().starts_with("rpc error: code = ResourceExhausted")) << lost->dump();
  // The smaller reply on the same stream also serves as a barrier: by the time it arrives, the
  // check for the missing one has something to stand on.
  EXPECT_EQ(Ask("RunStream", "small", RunRequest("small", "big:1000"))["code"], 200);
  EXPECT_TRUE(sim_->Matching(Reply("RunStream", "huge"), from).empty());
  EXPECT_EQ(sim_->Matching(StreamOpen("RunStream")).size(), 1u);

  // A request over the limit ends the stream, which is opened again.
  sim_->Command("send DebugStream " + std::string(R"({"request":"g1","data":")") +
                Base64(std::string(1100000, 'y')) + R"("})");
  // In this direction the limit is met while receiving. The bytes field crosses the wire decoded,
  // so its 1100000 bytes count and not the longer base64 text in the command.
  auto ended = log_.WaitFor(Msg("调试: stream创建错误"));
  ASSERT_TRUE(ended);
  EXPECT_TRUE((*ended)["detail"].get<std::string>().starts_with("rpc error: code = ResourceExhausted")) << ended->dump();
  // The first opening belongs to StartAll, the second to the reconnection.
  ASSERT_TRUE(sim_->WaitForCount(StreamOpen("DebugStream"), 2));
}

// ---------------------------------------------------------------------------
// Start

const char* kTwoTables = R"({"id":"i1","debug":true,"groupId":"g2","tables":[
  {"id":"t1","devices":[{"id":"d1"}]},{"id":"t2","devices":[{"id":"d1"},{"id":"d2"}]}],"extra":{"kept":true}})";

TEST_F(StreamTest, StartAppliesLevelGroupAndCacheThenStartsTheDriverWithTheSameBytes) {
  StartAll();
  // Lowered first, so that the configuration's "debug":true makes a visible change.
  logger::SetLevel(logger::InfoLevel);
  EXPECT_EQ(Ask("StartStream", "st1", StartRequest("st1", kTwoTables)), Ok(nullptr));

  EXPECT_TRUE(logger::IsLevelEnabled(logger::DebugLevel));
  EXPECT_EQ(host_->group().Load(), "g2");
  // d2 is listed under t2 alone, so its table can be told from the device id. d1 is listed under
  // both t1 and t2, which leaves the lookup without a single answer and gives the error below.
  EXPECT_EQ(host_->config_cache().TableOf("d2").value(), "t2");
  EXPECT_EQ(host_->config_cache().TableOf("d1").error().text(), "传入表id为空且在配置中找到多个表id");
  // The driver gets the text as it was sent, line break and the unmodelled "extra" member
  // included, not a version written out again from parsed fields.
  EXPECT_EQ(driver_->starts(), std::vector<std::string>{kTwoTables});
  // The driver's own log lines of this Start already carry the new group.
  auto record = log_.WaitFor(Msg("driver Start"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["group"], "g2");
  EXPECT_EQ((*record)["module"], "启动驱动");
}

TEST_F(StreamTest, StartDebugFlagSetsOrKeepsTheLogLevel) {
  StartAll();
  // true switches debug logging on and false switches it off. null and a missing flag both leave
  // the level alone, which is why the missing flag is tried from either level.
  struct Case {
    const char* config;
    logger::LogLevel before;
    bool debugAfter;
  } cases[] = {
      {R"({"debug":true})", logger::InfoLevel, true},
      {R"({"debug":false})", logger::DebugLevel, false},
      {R"({"debug":null})", logger::DebugLevel, true},
      {R"({"id":"no flag"})", logger::DebugLevel, true},
      {R"({"id":"no flag"})", logger::InfoLevel, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    logger::SetLevel(c.before);
    const std::string id = "lv" + std::to_string(++n);
    EXPECT_EQ(Ask("StartStream", id, StartRequest(id, c.config)), Ok(nullptr));
    EXPECT_EQ(logger::IsLevelEnabled(logger::DebugLevel), c.debugAfter);
  }
  // The level is shared by the whole program, so it is put back for the tests that follow.
  logger::SetLevel(logger::DebugLevel);
}

TEST_F(StreamTest, EmptyGroupIdKeepsTheCurrentGroup) {
  // An empty groupId counts as not given; taking it literally would wipe out g0.
  config_.GroupID = "g0";
  StartAll();
  Ask("StartStream", "st1", StartRequest("st1", R"({"groupId":""})"));
  EXPECT_EQ(host_->group().Load(), "g0");
}

TEST_F(StreamTest, UnparsableStartIsAnswered400AndChangesNothing) {
  StartAll();
  // A good start first puts known values in place: group g2, the device table and one driver
  // start. The checks at the end compare against them.
  Ask("StartStream", "good", StartRequest("good", kTwoTables));
  // The good start has just turned debug logging on, so the level is lowered to notice a later
  // change.
  logger::SetLevel(logger::InfoLevel);
  // The middle entry is valid JSON with a flag of the wrong type. Its groupId g9 and empty table
  // list are readable, so they would show up below if a start were applied field by field before
  // the whole had been parsed.
  for (const char* config : {"not json", R"({"debug":"yes","groupId":"g9","tables":[]})", ""}) {
    SCOPED_TRACE(config);
    Json result = Ask("StartStream", "bad", StartRequest("bad", config));
    EXPECT_EQ(result["code"], 400);
    EXPECT_FALSE(result["error"].get<std::string>().empty());
    EXPECT_TRUE(result["result"].is_null());
  }
  // The single start is the good one; the three rejected texts were not handed to the driver.
  EXPECT_EQ(driver_->starts().size(), 1u);
  EXPECT_EQ(host_->group().Load(), "g2");
  EXPECT_FALSE(logger::IsLevelEnabled(logger::DebugLevel));
  EXPECT_EQ(host_->config_cache().TableOf("d2").value(), "t2");
  logger::SetLevel(logger::DebugLevel);
}

TEST_F(StreamTest, StartConfigurationOfTheExamplesArrivesWhenTheStreamOpens) {
  const std::string example = std::string(ROWCAST_SOURCE_DIR) + "/examples/instance.json";
  StartAll({"--start-config", example});
  // start-1 is the id under which the sim sends the configuration given by --start-config, without
  // a send command from the test.
  auto reply = sim_->WaitFor(Reply("StartStream", "start-1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], Ok(nullptr));
  // Read as raw text, since the comparison with what the driver received is byte for byte.
  std::ifstream in(example);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(driver_->starts(), std::vector<std::string>{bytes.str()});
  Json instance = Json::parse(bytes.str());
  // Looked up by device id alone, so the example has to list this device under one table; under
  // two, TableOf would report an error as it does for d1 in kTwoTables.
  const std::string device = instance["tables"][0]["devices"][0]["id"];
  EXPECT_EQ(host_->config_cache().TableOf(device).value(), instance["tables"][0]["id"]);
}

TEST_F(StreamTest, WithoutADriverEveryRequestIsAnswered400AndStartStillKeepsBooks) {
  StartSim();
  // The host is started by hand with a null driver, so the streams open although there is nothing
  // behind them.
  StartHost(nullptr);
  WaitForAllStreams();
  EXPECT_EQ(Ask("RunStream", "r1", RunRequest("r1", "x")), Bad("驱动尚未加载"));
  EXPECT_EQ(Ask("SchemaStream", "c1", R"({"request":"c1"})"), Bad("驱动尚未加载"));
  // The reply is a 400, yet the cache and the group below have taken the new values: the
  // configuration is applied before the missing driver is reported, and a failed start does not
  // undo it.
  EXPECT_EQ(Ask("StartStream", "st1", StartRequest("st1", kTwoTables)), Bad("驱动尚未加载"));
  EXPECT_EQ(host_->config_cache().TableOf("d2").value(), "t2");
  EXPECT_EQ(host_->group().Load(), "g2");
}

}  // namespace
}  // namespace rowcast::testing
