// The queue in the host's start-up: its two buffering settings, the process
// ending when the queue cannot be created, and a service that publishes to
// the shared broker and disconnects on SIGINT.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "ports.h"
#include "publish_test_support.h"
#include "sdk/host/settings.h"

namespace rowcast::host {
namespace {

namespace fs = std::filesystem;

class QueueStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rowcast-queue-" + testing::UniqueName());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& name : env_) ::unsetenv(name.c_str());
    fs::remove_all(dir_);
  }
  void Write(const std::string& yaml) { std::ofstream(dir_ / "config.yaml") << yaml; }
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  Result<Config> Load() {
    Options options;
    options.config = dir_.string();
    return LoadSettings(options);
  }
  std::unique_ptr<rowcast::testing::ChildProcess> Run(std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{rowcast::testing::BuildDir() + "/rowcast", "--config", dir_.string()};
    return std::make_unique<rowcast::testing::ChildProcess>(argv, rowcast::testing::ChildOptions{.env = env});
  }

  fs::path dir_;
  std::vector<std::string> env_;
};

const std::string kIdentity = "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\nlog: {level: 5, format: text}\n";

TEST_F(QueueStartupTest, BufferSizeAndQosHaveDefaultsAndFollowFileAndEnvironment) {
  struct Case {
    std::string yaml;
    std::map<std::string, std::string> env;
    std::uint64_t buffer_size, qos;
  } cases[] = {
      {"", {}, 100000, 0},
      {"mq: {mqtt: {bufferSize: 5, qos: 1}}\n", {}, 5, 1},
      {"mq: {mqtt: {bufferSize: 5, qos: 1}}\n", {{"MQ.MQTT.BUFFERSIZE", "0"}, {"MQ.MQTT.QOS", "0"}}, 0, 0},
  };
  for (const Case& c : cases) {
    Write(kIdentity + c.yaml);
    for (const auto& [name, value] : c.env) Env(name, value);
    Result<Config> config = Load();
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->MQ.MQTT.BufferSize, c.buffer_size) << c.yaml;
    EXPECT_EQ(config->MQ.MQTT.QoS, c.qos) << c.yaml;
    EXPECT_NE(FormatSettings(*config).find("BufferSize:" + std::to_string(c.buffer_size) +
                                           " QoS:" + std::to_string(c.qos) + "}"),
              std::string::npos);
  }
  for (const auto& name : env_) ::unsetenv(name.c_str());
  Write(kIdentity + "mq: {mqtt: {qos: high}}\n");
  EXPECT_FALSE(Load());
}

TEST_F(QueueStartupTest, AQueueThatCannotBeCreatedEndsTheProcessWithStatusOne) {
  const std::string unreachable =
      "mq: {mqtt: {host: 127.0.0.1, port: " + std::to_string(rowcast::testing::FreeLoopbackPort()) + "}}\n";
  for (const std::string& mq : {unreachable, std::string("mq: {type: rabbitmq}\n")}) {
    Write(kIdentity + mq);
    auto p = Run();
    EXPECT_EQ(p->Wait(), 1) << mq;
    const std::string err = p->err();
    const auto at = err.find(" 初始化消息队列错误,");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_GT(err.find('\n', at), at + std::string(" 初始化消息队列错误,").size()) << "the error follows: " << err;
    if (mq.find("rabbitmq") != std::string::npos) {
      EXPECT_NE(err.find("初始化消息队列错误,未知mq类型: \"rabbitmq\"; mq.type is mqtt, rabbit or kafka\n"),
                std::string::npos)
          << err;
    }
  }
}

TEST_F(QueueStartupTest, TheServiceConnectsToTheBrokerAndStopsCleanlyOnSigint) {
  const mq::MQTTConfig broker = testing::SharedBroker();
  Write(kIdentity + "mq: {mqtt: {password: in-the-file}}\n");
  auto p = Run({{"MQ.MQTT.HOST", broker.Host},
                {"MQ.MQTT.PORT", std::to_string(broker.Port)},
                {"MQ.MQTT.PASSWORD", broker.Password}});
  ASSERT_TRUE(p->WaitForOutput("MQTT 已连接")) << p->out() << p->err();
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  const std::string all = p->out() + p->err();
  EXPECT_NE(all.find("关闭服务: 信号=interrupt"), std::string::npos) << all;
  EXPECT_EQ(all.find(broker.Password), std::string::npos) << "the broker password leaked: " << all;
}

}  // namespace
}  // namespace rowcast::host
