// The life of the link: health check outcomes, streams ended by the
// platform, the stream-count check, reconnecting after the platform went
// away, and stopping.
#include <gtest/gtest.h>

#include <thread>

#include "sdk/host/settings.h"
#include "sdk/platform/session.h"
#include "session_fixture.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;

class LinkTest : public SessionTest {};

const std::string kDial = "连接driver: 配置={Host:127.0.0.1 Port:";

TEST_F(LinkTest, HealthyPlatformIsCheckedWithTheIdentityAndKeepsOneConnection) {
  StartAll();
  ASSERT_TRUE(sim_->WaitForCount(Event("health"), 4));
  auto health = sim_->WaitFor(Event("health"));
  EXPECT_EQ((*health)["service"], "s1");
  EXPECT_EQ((*health)["projectId"], "p1");
  EXPECT_EQ((*health)["driverId"], "d1");
  EXPECT_TRUE(log_.WaitFor(Msg("健康检查: 启动")));
  EXPECT_TRUE(log_.WaitFor(Msg("健康检查: 正常")));
  EXPECT_TRUE(log_.WaitFor(Msg("健康检查: 找到流数量=7")));
  auto dial = log_.WaitFor(MsgStartsWith(kDial));
  ASSERT_TRUE(dial);
  EXPECT_EQ((*dial)["msg"], kDial + std::to_string(sim_->port()) +
                                " Health:{RequestTime:2s Retry:1} WaitTime:200ms Timeout:10s Limit:4}");
  EXPECT_EQ((*dial)["module"], "运行驱动");
  EXPECT_EQ(log_.Matching(MsgStartsWith(kDial)).size(), 1u);
  EXPECT_EQ(sim_->Matching(StreamOpen("SchemaStream")).size(), 1u);
}

TEST_F(LinkTest, NotServingAndUnknownKeepTheCycleAlive) {
  for (const char* answer : {"NOT_SERVING", "UNKNOWN"}) {
    SCOPED_TRACE(answer);
    StartAll({"--health", answer});
    ASSERT_TRUE(sim_->WaitForCount(Event("health"), 6));
    EXPECT_TRUE(log_.WaitFor(Msg("健康检查: 找到流数量=7")));
    EXPECT_EQ(sim_->Matching(StreamOpen("RunStream")).size(), 1u);
    host_.reset();
  }
  EXPECT_TRUE(log_.Matching(Msg("健康检查: 正常")).empty());
}

TEST_F(LinkTest, ServiceUnknownEndsEveryCycleAndTheHostDialsAgain) {
  StartAll({"--health", "SERVICE_UNKNOWN"});
  auto record = log_.WaitFor(Msg("健康检查: 服务端未找到本驱动服务"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["level"], "ERROR");
  EXPECT_EQ((*record)["module"], "健康检查");
  ASSERT_TRUE(log_.WaitForCount(MsgStartsWith(kDial), 3));
  ASSERT_TRUE(sim_->WaitForCount(StreamOpen("StartStream"), 2));
  ASSERT_TRUE(sim_->WaitForCount(StreamClosed("StartStream"), 1));
}

TEST_F(LinkTest, PlatformErrorsAreLoggedAndTheCheckStillPasses) {
  StartAll({"--health-errors",
            R"([{"code":"Run","message":"m1"},{"code":"Health","message":"m2"},{"code":9,"message":"m3"}])"});
  EXPECT_TRUE(log_.WaitFor(Msg("健康检查: code=Run,错误=m1")));
  EXPECT_TRUE(log_.WaitFor(Msg("健康检查: code=Health,错误=m2")));
  // A code the host does not know is written as its number.
  EXPECT_TRUE(log_.WaitFor(Msg("健康检查: code=9,错误=m3")));
  ASSERT_TRUE(sim_->WaitForCount(Event("health"), 4));
  EXPECT_EQ(log_.Matching(MsgStartsWith(kDial)).size(), 1u);
}

TEST_F(LinkTest, StreamEndedByThePlatformIsReopenedOnTheSameConnection) {
  config_.DriverGrpc.Health.Retry = 100;  // no stream-count check during the test
  StartAll();
  const std::size_t from = sim_->mark();
  sim_->Command("end RunStream");
  ASSERT_TRUE(sim_->WaitFor(StreamClosed("RunStream"), from));
  ASSERT_TRUE(sim_->WaitFor(StreamOpen("RunStream"), from));
  auto ended = log_.WaitFor(Msg("执行指令: stream创建错误"));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["level"], "ERROR");
  EXPECT_EQ((*ended)["detail"], "EOF");
  EXPECT_EQ((*ended)["module"], "执行指令");
  // Only that stream was reopened; the connection stayed.
  EXPECT_EQ(sim_->Matching(StreamOpen("SchemaStream")).size(), 1u);
  EXPECT_EQ(log_.Matching(MsgStartsWith(kDial)).size(), 1u);
  EXPECT_EQ(log_.Matching(Msg("执行指令: 启动stream")).size(), 2u);
  EXPECT_TRUE(log_.Matching(Msg("执行指令: stream关闭错误")).empty());
}

TEST_F(LinkTest, StreamEndedWithAnErrorStatusIsLoggedOnceWithTheCurrentGroup) {
  config_.DriverGrpc.Health.Retry = 100;  // no stream-count check during the test
  StartAll();
  // A Start changes the group while the Run stream is open.
  const std::string config = R"({"groupId":"g7","tables":[]})";
  EXPECT_EQ(Ask("StartStream", "st1", R"({"request":"st1","config":")" + Base64(config) + R"("})")["code"], 200);
  const std::size_t from = sim_->mark();
  sim_->Command("end RunStream 14");
  ASSERT_TRUE(sim_->WaitFor(StreamClosed("RunStream"), from));
  auto ended = log_.WaitFor(Msg("执行指令: stream创建错误"));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["level"], "ERROR");
  EXPECT_TRUE((*ended)["detail"].get<std::string>().starts_with("rpc error: code = Unavailable")) << ended->dump();
  EXPECT_EQ((*ended)["group"], "g7");
  ASSERT_TRUE(log_.WaitForCount(Msg("执行指令: stream连接成功"), 2));
  EXPECT_TRUE(log_.Matching(Msg("执行指令: stream关闭错误")).empty());
}

TEST_F(LinkTest, StreamMissingAtACountCheckEndsTheCycleAndAllStreamsReopen) {
  StartAll();
  // Keep ending the Debug stream until a count check finds it missing.
  std::optional<Json> mismatch;
  for (int i = 0; i < 400 && !mismatch; ++i) {
    sim_->Command("end DebugStream");
    mismatch = log_.WaitFor(MsgStartsWith("健康检查: 找到流数量不匹配"), 50ms);
  }
  ASSERT_TRUE(mismatch);
  EXPECT_EQ((*mismatch)["msg"], "健康检查: 找到流数量不匹配,应为=7,实际为=6");
  EXPECT_EQ((*mismatch)["level"], "ERROR");
  ASSERT_TRUE(log_.WaitForCount(MsgStartsWith(kDial), 2));
  // The new connection gets all seven streams again.
  for (const auto& stream : kAllStreams) EXPECT_TRUE(sim_->WaitForCount(StreamOpen(stream), 2)) << stream;
}

TEST_F(LinkTest, PlatformGoneFailsTheChecksAndTheHostReconnectsWhenItReturns) {
  StartAll();
  const std::size_t stopped = sim_->mark();
  sim_->Command("stop");
  ASSERT_TRUE(sim_->WaitFor(Event("stopped"), stopped));
  auto first = log_.WaitFor(Msg("健康检查: 健康检查第 1 次错误"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["module"], "健康检查");
  EXPECT_TRUE(first->contains("detail")) << first->dump();
  ASSERT_TRUE(log_.WaitFor(Msg("健康检查: 健康检查第 2 次错误")));
  ASSERT_TRUE(log_.WaitForCount(MsgStartsWith(kDial), 2));

  const std::size_t restarted = sim_->mark();
  sim_->Command("restart");
  WaitForAllStreams(restarted);
  EXPECT_EQ(Ask("RunStream", "after", R"({"request":"after","command":")" + Base64("x") + R"("})")["code"], 200);
}

TEST_F(LinkTest, WithoutRetriesOneFailedCheckEndsTheCycle) {
  config_.DriverGrpc.Health.Retry = 0;
  StartAll();
  sim_->Command("stop");
  ASSERT_TRUE(sim_->WaitFor(Event("stopped")));
  // Every cycle against the stopped platform fails its single attempt and
  // ends; a second attempt never comes. (Reconnects before the stop, while
  // the streams were still opening, do not count here.)
  ASSERT_TRUE(log_.WaitForCount(Msg("健康检查: 健康检查第 1 次错误"), 2));
  EXPECT_TRUE(log_.Matching(Msg("健康检查: 健康检查第 2 次错误")).empty());
}

TEST_F(LinkTest, KilledUnderLoadTheHostReconnectsToTheNewPlatform) {
  StartAll();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "load" + std::to_string(i);
    sim_->Command(std::string("send RunStream ") + R"({"request":")" + id + R"(","command":")" + Base64("sleep:400") + R"("})");
    sim_->Command(std::string("send DebugStream ") + R"({"request":")" + id + R"(","data":")" + Base64("d") + R"("})");
  }
  // The requests have reached the host: the slow ones are under way in the driver.
  ASSERT_TRUE(log_.WaitFor(Msg("driver Run")));
  const int port = sim_->port();
  sim_->Kill();
  sim_.reset();
  // The slow requests finish after their stream is gone; their replies are lost and logged.
  ASSERT_TRUE(log_.WaitFor(Msg("执行指令: 执行指令结果返回到驱动管理错误")));

  StartSim({}, port);
  WaitForAllStreams();
  EXPECT_EQ(Ask("RunStream", "again", R"({"request":"again","command":")" + Base64("x") + R"("})")["code"], 200);
  EXPECT_EQ(host_->session()->streamCount(), 7);
}

TEST_F(LinkTest, StopClosesEveryStreamAndEndsTheLoops) {
  StartAll();
  const std::size_t from = sim_->mark();
  host_->session()->Stop();
  for (const auto& stream : kAllStreams) EXPECT_TRUE(sim_->WaitFor(StreamClosed(stream), from)) << stream;
  auto stop = log_.WaitFor(Msg("停止驱动管理连接"));
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["module"], "运行驱动");
  EXPECT_TRUE(log_.WaitFor(Msg("健康检查: 停止")));
  EXPECT_TRUE(log_.WaitFor(Msg("httpProxy: 通过上下文关闭stream检查")));
  EXPECT_EQ(host_->session()->streamCount(), 0);
  // Streams cancelled by the close are not half-close failures, and their
  // end is no error: a clean stop logs nothing at error level.
  EXPECT_EQ(log_.Matching(Msg("httpProxy: stream创建错误")).size(), 1u);
  for (const auto& record : log_.Records()) {
    EXPECT_EQ(record.value("msg", "").find("stream关闭错误"), std::string::npos) << record.dump();
    EXPECT_NE(record.value("level", ""), "ERROR") << record.dump();
  }
  // Nothing is dialled after the stop.
  const std::size_t dials = log_.Matching(MsgStartsWith(kDial)).size();
  host_->session()->Stop();
  EXPECT_EQ(log_.Matching(MsgStartsWith(kDial)).size(), dials);
}

TEST_F(LinkTest, UnreachablePlatformIsRetriedWithoutEndingAnything) {
  // Nothing listens on the port of a platform-sim that has gone.
  StartSim();
  const int port = sim_->port();
  sim_.reset();
  config_.DriverGrpc.Port = port;
  StartHost(driver_);
  ASSERT_TRUE(log_.WaitForCount(MsgStartsWith(kDial), 2));
  EXPECT_TRUE(log_.WaitFor(Msg("schema: stream创建错误")));
  EXPECT_TRUE(log_.Matching(Msg("schema: stream连接成功")).empty());
  EXPECT_EQ(host_->session()->streamCount(), 0);
}

}  // namespace
}  // namespace rowcast::testing
