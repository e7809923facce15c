// The service binary seen from outside: exit statuses, what it prints, how
// it stops.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "sdk/host/settings.h"
#include "ports.h"
#include "test_servers.h"
#include "wait_until.h"

namespace rowcast {
namespace {

namespace fs = std::filesystem;
using testing::BuildDir;
using testing::ChildProcess;

// Each test writes a settings file, starts the built binary on it as a child process and judges it
// by its exit status and its two output streams. Nothing of the service runs inside the test
// process.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process and test, so tests running at the same time do not share a settings file, a
    // log or a disk store.
    dir_ = fs::temp_directory_path() / ("rowcast-startup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const std::string& yaml) { std::ofstream(dir_ / "config.yaml") << yaml; }

  // The directory is always passed with --config, so the child never falls back to its default
  // ./etc/. The test's own arguments follow it, and `env` carries variables meant for the child
  // alone.
  std::unique_ptr<ChildProcess> Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{BuildDir() + "/rowcast", "--config", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, testing::ChildOptions{.env = env});
  }

  // Tests also place the child's log files and message store below it, so that TearDown removes
  // them as well.
  fs::path dir_;
};

// Settings of a host that starts: identity plus the test broker. The rabbit
// password only shows that an unused secret stays hidden too.
std::string Identity() {
  // The broker's address and password come from the test environment, so tests using this text
  // need that broker to be running.
  const testing::BrokerAddress broker = testing::TestServers::FromEnvironment().mqtt();
  return "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\n"
         "mq: {mqtt: {host: " + broker.host + ", port: " + std::to_string(broker.port) + ", password: " +
         broker.password + "}, rabbit: {password: amqp-secret-2}}\n";
}
// Level 5 is needed because the line starting with "配置: ", which many tests wait for, is logged at
// debug level; the default of 4 would hide it. The text ends with a newline, so a test can append
// a further top-level section.
std::string Valid() { return Identity() + "log: {level: 5, format: text}\n"; }

TEST_F(StartupTest, MissingSettingsFileEndsWithStatusOneBeforeTheVersionLine) {
  // No file was written, which is the case under test.
  auto p = Run({});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->err().find("读取配置错误,"), std::string::npos) << p->err();
  // The version line must be absent: settings are read before it is printed.
  EXPECT_EQ(p->err().find("版本"), std::string::npos) << p->err();
}

TEST_F(StartupTest, UndecodableSettingsEndWithStatusOne) {
  // The level is a number, so the name "debug" parses as YAML but cannot be decoded.
  WriteConfig("serviceId: s1\nlog: {level: debug}\n");
  auto p = Run({});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->err().find("配置解析错误: "), std::string::npos) << p->err();
}

TEST_F(StartupTest, HelpListsEveryOptionOnOneLineWithItsDefault) {
  auto p = Run({"--help"});
  EXPECT_EQ(p->Wait(), 2);
  // Help goes to standard error and ends with status 2, as wrong usage does.
  const std::string help = p->err();
  // The spaces before the descriptions are part of what is compared, as they line up the columns.
  // The first four texts end in a newline and so pin the line's end; the last two pin only how the
  // line begins.
  const struct {
    const char* option;
    const char* line;
  } options[] = {
      {"--project", "  --project TEXT [default: default] 项目id\n"},
      {"--serviceId", "  --serviceId TEXT [default: \"\"]    服务id\n"},
      {"--groupId", "  --groupId TEXT [default: \"\"]      组id\n"},
      {"--config", "  --config DIR [default: ./etc/]    配置文件\n"},
      {"--instance", "  --instance FILE [default: \"\"]     实例配置文件"},
      {"--once", "  --once [default: off]"},
  };
  for (const auto& o : options) EXPECT_NE(help.find(o.line), std::string::npos) << o.option << "\n" << help;
}

TEST_F(StartupTest, HelpUnknownOptionsAndOnceAloneEndWithStatusTwo) {
  // No settings file exists here, and reading one would end with status 1. Status 2 therefore
  // shows that the arguments are judged first, including --once, which is refused without its
  // companion option.
  for (const char* arg : {"--help", "--bogus=1", "--once"}) {
    auto p = Run({arg});
    EXPECT_EQ(p->Wait(), 2) << arg;
  }
}

TEST_F(StartupTest, VersionPrintsTheBuildsVersionAndEndsWithStatusZero) {
  // No settings file: the version needs none.
  auto p = Run({"--version"});
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->out(), std::string("rowcast ") + host::VERSION + "\n");
  // Only the version goes to standard output, so a script can read it without filtering anything.
  EXPECT_EQ(p->err(), "");
  // Ties the constant in the code to the project version of the build; the two adjacent literals
  // join into one string.
  EXPECT_EQ(std::string(host::VERSION), "v" ROWCAST_PROJECT_VERSION);
}

TEST_F(StartupTest, UnknownSettingsKeysAreWarnedOnceAndTheHostCarriesOn) {
  WriteConfig(Valid() + "metrics: {adress: ':1'}\n");
  auto p = Run({});
  // This line marks a host that got past loading its settings despite the unknown key.
  ASSERT_TRUE(p->WaitForOutput("配置: ")) << p->err();
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  const std::string out = p->out();
  const std::string line = "未知配置项,已忽略: metrics.adress; did you mean metrics.address?";
  const std::size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  // Searching again from one character further on finds a second copy if there is one; the warning
  // must appear only once.
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  // Searches backwards from the message, because in text format the level stands before it.
  EXPECT_NE(out.rfind("level=WARN msg=", at), std::string::npos) << out;
}

TEST_F(StartupTest, IdentityChecksEndTheProcessAfterTheVersionLine) {
  // The driver needs both id and name; leaving out either one gives the same message.
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"driver: {id: d1, name: n1}\n", "服务id不能为空"},
      {"serviceId: s1\ndriver: {id: d1}\n", "驱动id或name不能为空"},
      {"serviceId: s1\ndriver: {name: n1}\n", "驱动id或name不能为空"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.yaml);
    auto p = Run({});
    EXPECT_EQ(p->Wait(), 1) << c.yaml;
    const std::string& err = p->err();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // "YYYY/MM/DD hh:mm:ss 版本:  v4.0.17" comes first.
    EXPECT_NE(err.find(" 版本:  v4.0.17\n"), std::string::npos) << err;
    // Compares positions in the stream: the version comes out first, so even a failed start tells
    // which build was running.
    EXPECT_LT(err.find("版本"), err.find(c.message));
    // The stream opens with the date, so index 4, right after the four digits of the year, is its
    // first slash. Anything printed earlier would shift it.
    EXPECT_EQ(err[4], '/');
  }
}

TEST_F(StartupTest, StopSignalEndsWithStatusZeroAndPasswordsNeverShow) {
  WriteConfig(Valid());
  auto p = Run({});
  // Waits until the settings have been printed; without that text in the output, the searches for
  // passwords below would prove nothing.
  ASSERT_TRUE(p->WaitForOutput("配置: ")) << p->err();
  p->Signal(SIGINT);
  p->Signal(SIGTERM);  // a second signal during shutdown changes nothing
  EXPECT_EQ(p->Wait(), 0);
  // A secret may leak through either stream, so both are searched as one text, after the process
  // has ended and nothing more can follow.
  const std::string all = p->out() + p->err();
  EXPECT_NE(all.find("关闭服务: 信号=interrupt"), std::string::npos) << all;
  const std::string password = testing::TestServers::FromEnvironment().mqtt().password;
  // An empty string is found in every text, so the next check would fail without any password
  // having been shown.
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(all.find(password), std::string::npos) << all;
  EXPECT_EQ(all.find("amqp-secret-2"), std::string::npos) << all;
  // Whatever the file says, the service name is project-serviceId-driverId.
  EXPECT_NE(all.find("Syslog:{ServiceName:p1-s1-d1 ProjectId:p1}"), std::string::npos) << all;
}

TEST_F(StartupTest, UnreachableBrokerEndsWithStatusOne) {
  // Port 1 on the loopback address is expected to have no listener, so the connection fails
  // without needing a broker.
  WriteConfig("serviceId: s1\ndriver: {id: d1, name: n1}\nmq: {mqtt: {host: 127.0.0.1, port: 1}}\n");
  auto p = Run({});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->err().find("初始化消息队列错误,"), std::string::npos) << p->err();
}

// A broker that cannot be reached at start: without the store the process
// ends as it always did; with the store it runs, keeping what it publishes
// on disk, and stops cleanly.
TEST_F(StartupTest, UnreachableBrokerAtStartEndsTheProcessOnlyWithoutTheStore) {
  // Picks a port that nothing is listening on, which stands in for a broker that is down.
  const std::string port = std::to_string(testing::FreeLoopbackPort());
  struct Case {
    // Written to fit inside the braces of the mq section, so the buffer settings can be put in
    // front of it.
    std::string queue;  // the mq settings of the broker
    std::string failed;  // the line of a start with the store
  };
  const std::vector<Case> cases = {
      {"mqtt: {host: 127.0.0.1, port: " + port + ", connectTimeout: 2}", "MQTT 连接失败: "},
      {"type: rabbit, rabbit: {host: 127.0.0.1, port: " + port + ", exchange: e}", "AMQP 连接失败: "},
  };
  for (const Case& c : cases) {
    for (const bool store : {false, true}) {
      SCOPED_TRACE(c.queue + (store ? " with the store" : " without the store"));
      // Ends in a comma and a space so that it joins on to the queue settings; without the store
      // it is empty and the mapping stays valid.
      const std::string buffer = store ? "buffer: {dir: " + (dir_ / "outbox").string() + "}, " : "";
      WriteConfig("serviceId: s1\ndriver: {id: d1, name: n1}\nlog: {level: 5, format: text}\nmq: {" + buffer +
                  c.queue + "}\n");
      // The rabbit round with the store starts on the outbox directory that the mqtt round left,
      // after that process has been waited for, so a store must also open where an earlier one has
      // been.
      auto p = Run({});
      if (!store) {
        EXPECT_EQ(p->Wait(), 1);
        EXPECT_NE(p->err().find("初始化消息队列错误,"), std::string::npos) << p->err();
        continue;
      }
      // The failed connection is now only logged, and the second half of that line says that
      // messages go to the disk store first.
      ASSERT_TRUE(p->WaitForOutput(c.failed)) << p->out() << p->err();
      EXPECT_NE(p->out().find(", 消息先存入磁盘缓存"), std::string::npos) << p->out();
      // The test never creates the outbox directory, so the lock file shows that the service
      // itself made and opened the store.
      EXPECT_TRUE(fs::exists(dir_ / "outbox" / "lock"));
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(), 0) << p->out() << p->err();
      // The message that ends a start without the store must not appear in either stream.
      EXPECT_EQ((p->out() + p->err()).find("初始化消息队列错误,"), std::string::npos);
    }
  }
}

TEST_F(StartupTest, SigtermAlsoStops) {
  // Uses JSON logs, so the check below can match the whole message between its quotes, ending with
  // the signal's name.
  WriteConfig(Identity() + "log: {level: 5, format: json}\n");
  auto p = Run({});
  ASSERT_TRUE(p->WaitForOutput("配置: "));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(p->out().find("\"msg\":\"关闭服务: 信号=terminated\""), std::string::npos) << p->out();
}

TEST_F(StartupTest, LogFileOutputCreatesPrivateFileInNewDirectories) {
  // Neither logs nor nested exists yet; the service has to create both.
  const fs::path file = dir_ / "logs" / "nested" / "app.log";
  WriteConfig(Identity() + "log: {level: 5, format: json, output: file, outputFile: " + file.string() +
              ", rotationSize: 1, rotationCount: 2}\n");
  auto p = Run({});
  // Logging goes to the file, so there is no output to wait for; the file's appearance is the sign
  // that the service is up.
  testing::WaitUntil([&] { return fs::exists(file); });
  p->Signal(SIGINT);
  // The file is read only after the process has ended, so the shutdown line is in it.
  EXPECT_EQ(p->Wait(), 0);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"level\":\"DEBUG\",\"msg\":\"配置: "), std::string::npos) << text;
  EXPECT_NE(text.find("关闭服务: 信号=interrupt"), std::string::npos) << text;
  EXPECT_EQ(p->out().find("配置"), std::string::npos);  // nothing went to standard output
  // The mask drops the special bits and keeps the nine for reading, writing and executing. The log
  // must be readable by its owner alone, while the new directories stay open for others to list.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(StartupTest, ProfilingListenerServesDiagnostics) {
  int port = testing::FreeLoopbackPort();
  WriteConfig(Valid() + "pprof: {enable: true, host: 127.0.0.1, port: " + std::to_string(port) + "}\n");
  auto p = Run({});
  ASSERT_TRUE(p->WaitForOutput("pprof启动: 地址=127.0.0.1:" + std::to_string(port))) << p->out();
  httplib::Client client("127.0.0.1", port);
  httplib::Result index = client.Get("/debug/pprof/");
  // The line in the log can appear before the listener answers, so the request is repeated every
  // 20 milliseconds for up to 20 seconds. Once `index` holds a response the left side is true and
  // no further request is sent.
  testing::WaitUntil([&] { return index || (index = client.Get("/debug/pprof/")); }, std::chrono::seconds(20),
                      std::chrono::milliseconds(20));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("threads"), std::string::npos);
  auto threads = client.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  // The thread list has to carry readable names, recognised here by the program's own.
  EXPECT_NE(threads->body.find("rowcast"), std::string::npos) << threads->body;
  auto memory = client.Get("/debug/pprof/memory");
  ASSERT_TRUE(memory);
  // VmRSS is the field name Linux uses for resident memory in a process's status file.
  EXPECT_NE(memory->body.find("VmRSS"), std::string::npos) << memory->body;
  // Takes about a second, as the profile covers the time asked for; a length of 0 is refused with
  // status 400 below.
  auto profile = client.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  EXPECT_EQ(client.Get("/debug/pprof/profile?seconds=0")->status, 400);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
}

// pprof.enable has a default, so the environment alone turns the listener on.
TEST_F(StartupTest, ProfilingListenerTurnedOnByTheEnvironmentAlone) {
  const int port = testing::FreeLoopbackPort();
  WriteConfig(Valid());
  // The settings file has no pprof section at all, so each of the three values can come only from
  // these variables.
  auto p = Run({}, {{"PPROF.ENABLE", "true"}, {"PPROF.HOST", "127.0.0.1"}, {"PPROF.PORT", std::to_string(port)}});
  ASSERT_TRUE(p->WaitForOutput("pprof启动: 地址=127.0.0.1:" + std::to_string(port))) << p->out();
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(StartupTest, ProfilingListenerOnABusyPortLogsAndTheHostCarriesOn) {
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the kernel picks a free one at bind; getsockname then reads back
  // which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening, and not just binding, makes the port truly taken for the service's own attempt to
  // listen on it.
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is stored in network byte order and must be converted before it is written into the
  // settings.
  const std::string port = std::to_string(ntohs(addr.sin_port));

  WriteConfig(Valid() + "pprof: {enable: true, host: 127.0.0.1, port: " + port + "}\n");
  auto p = Run({});
  ASSERT_TRUE(p->WaitForOutput("pprof启动: 地址=127.0.0.1:" + port + ". ")) << p->out();
  // An empty result means that the process had not ended within 300 milliseconds, so the failed
  // listener did not take the host down.
  EXPECT_FALSE(p->Wait(std::chrono::milliseconds(300)).has_value());  // still running
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  // Closed only after the child has ended, so that the port stays busy for its whole run.
  close(busy);
}

}  // namespace
}  // namespace rowcast
