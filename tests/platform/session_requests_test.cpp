// The host's four platform requests against platform-sim's scripted unary
// answers: what the platform receives, and what the driver gets back.
#include <gtest/gtest.h>

#include "sdk/base/json_reader.h"
#include "sdk/host/settings.h"
#include "sdk/platform/session.h"
#include "session_fixture.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

// The text of a bytes field as the sim prints it (protobuf JSON: base64).
std::string BytesField(const Json& request, const char* field) {
  // Decodes with the SDK's own reader: the base64 text is wrapped as a JSON string by dump(),
  // parsed, and read as Bytes, so "b2s=" comes back as "ok". A missing field is treated as an
  // empty string.
  auto doc = json::Parse(Json(request.value(field, std::string())).dump());
  Bytes bytes;
  EXPECT_TRUE(doc && json::Read(*doc, json::Path("bytes"), bytes));
  return std::string(bytes.begin(), bytes.end());
}

// Every test starts with the sim and the host running and their streams open. Answer scripts what
// the platform will say, Mark sets the point from which Sent and the counts look, and Sent returns
// the request that arrived.
class RequestsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    StartAll();
  }
  // Direct access to the layer below the host, for the parts the host's own methods do not pass
  // on, such as the result of UpdateTableData.
  platform::Session& session() { return *host_->session(); }

  // Scripts the answer of `method` and waits until the sim has taken it.
  void Answer(const std::string& method, const std::string& response) {
    sim_->Command("unary " + method + " " + response);
    sim_->Sync();
  }
  // Waits for the first call of `method` since Mark. It throws because ASSERT macros cannot be
  // used in a function that returns a value; gtest reports the exception as a failure of the test.
  Json Sent(const std::string& method) {
    auto event = sim_->WaitFor([&](const Json& e) { return e.value("event", "") == "unary" && e.value("method", "") == method; },
                               from_);
    if (!event) throw std::runtime_error("no " + method + " call reached the platform");
    return (*event)["request"];
  }
  void Mark() { from_ = sim_->mark(); }

  // Start of the events that Sent looks at; 0 takes in everything since the sim started.
  std::size_t from_ = 0;
};

TEST_F(RequestsTest, WriteEventSendsTheProjectAndTheEventAsJson) {
  Mark();
  entity::Event event{"t1", "d1", "e1", 1700000000000, Value(Map{{"a", Value(1L)}, {"<b>", Value("x&y")}})};
  ASSERT_TRUE(host_->WriteEvent(Context(), event));
  Json sent = Sent("Event");
  EXPECT_EQ(sent["project"], "p1");
  EXPECT_EQ(BytesField(sent, "data"),
            R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":{"\u003cb\u003e":"x\u0026y","a":1}})");
}

TEST_F(RequestsTest, RunLogSendsTheLogRecord) {
  Mark();
  ASSERT_TRUE(host_->RunLog(Context(), entity::Log{"sn-1", "ok", 1700000000001, "完成"}));
  Json sent = Sent("CommandLog");
  EXPECT_EQ(sent["project"], "p1");
  EXPECT_EQ(BytesField(sent, "data"), R"({"serialNo":"sn-1","status":"ok","time":1700000000001,"desc":"完成"})");
}

TEST_F(RequestsTest, UpdateTableDataSendsTheRecordAndReadsTheResultObject) {
  Answer("UpdateTableData", R"({"status":true,"result":")" + Base64(R"({"n":1,"s":"x"})") + R"("})");
  Mark();
  Map dest;
  ASSERT_TRUE(session().UpdateTableData(Context(), "t1", "r1", Map{{"k", Value("v")}}, dest));
  // A JSON number is read into a Value as floating point, so the 1 in the result compares equal to
  // Value(1.0).
  EXPECT_EQ(dest, (Map{{"n", Value(1.0)}, {"s", Value("x")}}));
  Json sent = Sent("UpdateTableData");
  EXPECT_EQ(sent["project"], "p1");
  EXPECT_EQ(BytesField(sent, "data"), R"({"table":"t1","id":"r1","data":{"k":"v"}})");
  // Through the host, which has no use for the result.
  EXPECT_TRUE(host_->UpdateTableData(Context(), "t1", "r1", Map{}));
}

TEST_F(RequestsTest, FindDeviceSendsTheIdentityAndAnEmptyTableIdAsIs) {
  Answer("FindTableData", R"({"status":true,"result":")" + Base64(R"({"id":"d1","name":"泵"})") + R"("})");
  Mark();
  Value device;
  ASSERT_TRUE(host_->FindDevice(Context(), "", "d1", device));
  EXPECT_EQ(device, Value(Map{{"id", Value("d1")}, {"name", Value("泵")}}));
  Json sent = Sent("FindTableData");
  // This request names the project `projectId`, where the other three use `project`.
  EXPECT_EQ(sent["projectId"], "p1");
  EXPECT_EQ(sent["service"], "s1");
  EXPECT_EQ(sent["driverId"], "d1");
  // Protobuf JSON may leave out a field with an empty string, so a missing tableId and an empty
  // one are accepted alike.
  EXPECT_EQ(sent.value("tableId", ""), "");
  EXPECT_EQ(sent["tableDataId"], "d1");
}

TEST_F(RequestsTest, StatusFalseFailsWithTheInfoTextAsItIs) {
  // The percent signs would be altered or misread if the text were ever used as a format string on
  // its way to the error.
  const std::string info = "记录不存在 100%s %d";
  for (const char* method : {"Event", "CommandLog", "UpdateTableData", "FindTableData"})
    Answer(method, R"({"status":false,"code":404,"info":")" + info + R"("})");
  Value device;
  Map dest;
  // Elements of a braced list are evaluated in order, so the four calls run one after another here
  // and the loop below just compares their outcomes. The code 404 does not show up in the error
  // text.
  const Status answers[] = {
      host_->WriteEvent(Context(), entity::Event{"t1", "d1", "e1", 1, Value()}),
      host_->RunLog(Context(), entity::Log{"sn", "", 0, ""}),
      session().UpdateTableData(Context(), "t1", "r1", Map{}, dest),
      host_->FindDevice(Context(), "t1", "d1", device),
  };
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), info);
  }
}

TEST_F(RequestsTest, UnreadableResultsFail) {
  // The platform reports success here, so the failure can come from decoding the result alone.
  // FindDevice puts its own prefix in front of the decoder's reason.
  Answer("FindTableData", R"({"status":true,"result":")" + Base64("not json") + R"("})");
  Value device;
  Status found = host_->FindDevice(Context(), "t1", "d1", device);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text().starts_with("解析请求结果错误: ")) << found.error().text();

  // UpdateTableData hands on the decoder's error without that prefix. An empty result is not a
  // JSON document and fails too, while [1] parses but is an array where a Map is wanted.
  struct Case {
    const char* result;
    const char* error;  // nullptr: any decoder error that is not the FindDevice text
  } cases[] = {
      {"not json", nullptr},
      {"", nullptr},
      {"[1]", "json: cannot unmarshal array into value of type Map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Answer("UpdateTableData", R"({"status":true,"result":")" + Base64(c.result) + R"("})");
    Map dest;
    Status updated = session().UpdateTableData(Context(), "t1", "r1", Map{}, dest);
    ASSERT_FALSE(updated);
    if (c.error != nullptr) {
      EXPECT_EQ(updated.error().text(), c.error);
    }
    EXPECT_FALSE(updated.error().text().starts_with("解析请求结果错误")) << updated.error().text();
  }
}

TEST_F(RequestsTest, MissingIdsAreRefusedWithoutACall) {
  // Marked before the table below, because the calls are made while its entries are being built.
  Mark();
  Value device;
  Map dest;
  struct Case {
    Status answer;
    const char* error;
  } cases[] = {
      {host_->WriteEvent(Context(), entity::Event{"t1", "", "e1", 1, Value()}), "表、设备或事件ID为空"},
      {host_->WriteEvent(Context(), entity::Event{"", "d1", "e1", 1, Value()}), "表、设备或事件ID为空"},
      {host_->WriteEvent(Context(), entity::Event{"t1", "d1", "", 1, Value()}), "表、设备或事件ID为空"},
      {host_->RunLog(Context(), entity::Log{"", "ok", 1, ""}), "流水号为空"},
      {session().UpdateTableData(Context(), "", "r1", Map{}, dest), "表或记录id为空"},
      {session().UpdateTableData(Context(), "t1", "", Map{}, dest), "表或记录id为空"},
      {host_->FindDevice(Context(), "t1", "", device), "设备ID为空"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.answer);
    EXPECT_EQ(c.answer.error().text(), c.error);
  }
  // A request that does go out afterwards is the first the platform sees.
  ASSERT_TRUE(host_->RunLog(Context(), entity::Log{"sn", "ok", 1, ""}));
  // Waiting for this call first gives the count below a fixed end point: a call from one of the
  // refused requests would have been recorded ahead of it.
  Sent("CommandLog");
  EXPECT_EQ(sim_->Matching(Event("unary"), from_).size(), 1u);
}

TEST_F(RequestsTest, TheCallersContextBoundsTheCall) {
  Mark();
  // The context is cancelled before the call is made, so FindDevice has to notice it without an
  // answer from the platform.
  auto [cancelled, cancel] = Context().WithCancel();
  cancel();
  Value device;
  Status s = host_->FindDevice(cancelled, "t1", "d1", device);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context canceled");
  // A timeout of zero has already run out when the call begins.
  auto [expired, release] = Context().WithTimeout(0s);
  s = host_->FindDevice(expired, "t1", "d1", device);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context deadline exceeded");
  // Released after the check, so the error above comes from the deadline and not from a
  // cancellation.
  release();
  EXPECT_TRUE(sim_->Matching(Event("unary"), from_).empty());
}

TEST_F(RequestsTest, APlatformThatIsGoneGivesTheTransportError) {
  sim_->Command("stop");
  // Without this wait the call could still reach a sim that is on its way down and be answered.
  ASSERT_TRUE(sim_->WaitFor(Event("stopped")));
  Value device;
  Status s = host_->FindDevice(Context(), "t1", "d1", device);
  ASSERT_FALSE(s);
  // Just the prefix is compared, since the code and the rest depend on how the connection broke.
  EXPECT_TRUE(s.error().text().starts_with("rpc error: code = ")) << s.error().text();
}

}  // namespace
}  // namespace rowcast::testing
