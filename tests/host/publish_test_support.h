// Helpers of the publishing tests: the shared test broker, a libmosquitto
// subscriber that records what the broker delivers, a host wired to a real
// queue with its log going to a file, and the local time zone fixed at
// eight hours east of UTC.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/host/host.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/config.h"

struct mosquitto;
struct mosquitto_message;

namespace rowcast::host::testing {

using namespace std::chrono_literals;

// The zone of every test: UTC+8 without daylight saving (set before main).
inline constexpr const char* kTestZone = "CST-8";
// Switches the process's local time zone.
void SetZone(const char* tz);

// The shared broker of scripts/services.sh (ROWCAST_TEST_MQTT,
// ROWCAST_TEST_MQTT_PASSWORD). A test whose broker is absent fails.
mq::MQTTConfig SharedBroker();

// A text no other test run uses, for project ids and topics.
std::string UniqueName();

struct Message {
  std::string topic;
  std::string payload;
};

// A plain libmosquitto client subscribed to `filters` on the shared broker,
// recording every message it is delivered, in order.
class Subscriber {
 public:
  explicit Subscriber(const std::vector<std::string>& filters);
  explicit Subscriber(const std::string& filter) : Subscriber(std::vector<std::string>{filter}) {}
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits until at least `n` messages have arrived (or the time is up) and
  // returns all of them.
  std::vector<Message> WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // What has arrived after waiting `quiet` for more.
  std::vector<Message> Settle(std::chrono::milliseconds quiet = 300ms);

 private:
  static void OnMessage(mosquitto*, void* self, const ::mosquitto_message* message);
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*);

  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t acknowledged_ = 0;  // SUBACKs received
  std::vector<Message> messages_;
};

// A log file the default logger writes JSON records to while it lives.
class LogCapture {
 public:
  explicit LogCapture(logger::LogLevel level = logger::InfoLevel);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record written so far, parsed.
  std::vector<nlohmann::json> Records() const;
  // The records whose "msg" contains `text`.
  std::vector<nlohmann::json> Matching(const std::string& text) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// A host publishing on a real queue to the shared broker, with its settings set up
// for the test: project UniqueName(), group empty, mq.timeout 60s.
struct TestHost {
  TestHost();
  ~TestHost();

  // Runs the queue's clean-up: later publishes fail.
  void CloseQueue();

  std::string project;
  std::function<void()> clean;
  std::unique_ptr<Host> host;
};

}  // namespace rowcast::host::testing
