/*
 * Connects the publishing tests to real services: a broker named by the environment, a client
 * collecting its deliveries, a readable log file and a host on a live queue. Subscriber's static
 * callbacks run on the library's network thread and fill the state that the test thread waits for
 * under the same mutex.
 */
#include "publish_test_support.h"

#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "test_servers.h"

namespace rowcast::host::testing {
namespace {

// Before main, so that every thread of the test sees the same zone.
const bool kZoneSet = [] {
  // The sign in a TZ string counts westward, so CST-8 lies eight hours ahead of UTC.
  SetZone(kTestZone);
  return true;
}();

}  // namespace

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

mq::MQTTConfig SharedBroker() {
  const rowcast::testing::BrokerAddress broker = rowcast::testing::TestServers::FromEnvironment().mqtt();
  mq::MQTTConfig c;
  c.Host = broker.host;
  c.Port = broker.port;
  c.Username = broker.user;
  c.Password = broker.password;
  return c;
}

// In process 4242 the first call gives pub4242x0 and the next pub4242x1. The x keeps process 1
// with count 23 apart from process 12 with count 3.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "pub" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// Returns after one SUBACK per filter, so a test can publish right after construction without
// racing the subscription.
Subscriber::Subscriber(const std::vector<std::string>& filters) {
  (void)kZoneSet;
  mosquitto_lib_init();
  const mq::MQTTConfig broker = SharedBroker();
  // A null client id makes the library generate one, which it allows only with a clean session.
  // The last argument reaches the callbacks as self.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_username_pw_set(mosq_, broker.Username.c_str(), broker.Password.c_str());
  mosquitto_message_callback_set(mosq_, &Subscriber::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &Subscriber::OnSubscribe);
  if (int rc = mosquitto_connect(mosq_, broker.Host.c_str(), static_cast<int>(broker.Port), 30); rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string("subscriber connect: ") + mosquitto_strerror(rc));
  for (const std::string& filter : filters) {
    if (int rc = mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 0); rc != MOSQ_ERR_SUCCESS)
      throw std::runtime_error(std::string("subscribe: ") + mosquitto_strerror(rc));
  }
  mosquitto_loop_start(mosq_);
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, 10s, [&] { return acknowledged_ == filters.size(); }))
    throw std::runtime_error("no SUBACK");
}

Subscriber::~Subscriber() {
  mosquitto_disconnect(mosq_);
  // False lets the network thread end by itself, which needs the disconnect first; once it has
  // joined, no callback can touch this object.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard lock(s->mu_);
  s->messages_.push_back(
      {message->topic, std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen))});
  s->cv_.notify_all();
}

void Subscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard lock(s->mu_);
  ++s->acknowledged_;
  s->cv_.notify_all();
}

std::vector<Message> Subscriber::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The outcome is ignored: after a timeout the caller gets fewer than n messages and must check
  // the size.
  cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  return messages_;
}

std::vector<Message> Subscriber::Settle(std::chrono::milliseconds quiet) {
  std::this_thread::sleep_for(quiet);
  std::lock_guard lock(mu_);
  return messages_;
}

LogCapture::LogCapture(logger::LogLevel level) {
  dir_ = std::filesystem::temp_directory_path() / ("rowcast-publog-" + UniqueName());
  std::filesystem::create_directories(dir_);
  file_ = dir_ / "test.log";
  logger::Config config;
  config.Level = level;
  config.Format = "json";
  config.Output = "file";
  config.OutputFile = file_.string();
  logger::InitLogger(config);
}

LogCapture::~LogCapture() {
  // Reinitialises the logger with default settings before the directory of its log file is
  // deleted.
  logger::InitLogger(logger::Config{});
  std::filesystem::remove_all(dir_);
}

// Rereads the whole file on each call. A missing file gives an empty list, but a line of
// incomplete JSON makes parse throw.
std::vector<nlohmann::json> LogCapture::Records() const {
  std::vector<nlohmann::json> records;
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

std::vector<nlohmann::json> LogCapture::Matching(const std::string& text) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Records())
    if (r.value("msg", "").find(text) != std::string::npos) out.push_back(r);
  return out;
}

TestHost::TestHost() : project(UniqueName()) {
  Config settings;
  settings.Project = project;
  settings.MQ.Timeout = std::chrono::seconds(60);
  mq::Config config;
  config.Type = "mqtt";
  config.MQTT = SharedBroker();
  auto queue = mq::NewMQ(config);
  if (!queue) throw std::runtime_error("NewMQ: " + queue.error().text());
  // Kept here as well as in the host, so a test can close the queue while the host lives.
  clean = queue->second;
  host = std::make_unique<Host>(std::move(settings), queue->first, queue->second);
}

TestHost::~TestHost() { CloseQueue(); }

void TestHost::CloseQueue() {
  if (clean) clean();
}

}  // namespace rowcast::host::testing
