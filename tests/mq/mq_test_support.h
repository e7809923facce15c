// Helpers for the queue tests: brokers (the shared test broker, a private
// mosquitto that a test may stop and start, a scripted fake that shows the
// bytes a client sends), a plain libmosquitto subscriber that records what
// the broker delivers, and capture of the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/mq/config.h"
#include "temp_dir.h"

struct mosquitto;
struct mosquitto_message;

namespace rowcast::mq::testing {

using namespace std::chrono_literals;

using rowcast::testing::TempDir;

// The shared test broker of scripts/services.sh (ROWCAST_TEST_MQTT and
// ROWCAST_TEST_MQTT_PASSWORD). Throws when they are not set: such a test fails.
MQTTConfig SharedBroker();

// A topic prefix no other test run uses.
std::string UniquePrefix();

// A mosquitto process of the test's own on a free loopback port, anonymous
// access, persistence on (so that a persistent subscriber keeps its session
// and its queued messages, QoS 0 included, across a restart). It dies with
// the process that started it.
class TestBroker {
 public:
  TestBroker();
  ~TestBroker();  // kills the broker
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  void Start();                  // returns once the port answers
  void Stop(int signal = 15);    // SIGTERM: the broker saves its state
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  MQTTConfig Config() const;

 private:
  TempDir dir_;
  int port_;
  int pid_ = -1;
};

struct Delivery {
  std::string topic;
  std::string payload;
  int qos;
  bool retain;
};

// A plain libmosquitto subscriber on its own network thread. With a client
// id it keeps a persistent session (and reconnects by itself after a broker
// restart); without one its session is clean.
class RawSubscriber {
 public:
  RawSubscriber(const MQTTConfig& broker, std::string client_id = "");
  ~RawSubscriber();
  RawSubscriber(const RawSubscriber&) = delete;
  RawSubscriber& operator=(const RawSubscriber&) = delete;

  // Subscribes and waits for the broker's acknowledgement.
  void Subscribe(const std::string& filter, int qos = 0);
  // Waits until at least `count` messages have arrived; false on time-out.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s);
  // Waits until a message with this payload has arrived.
  bool WaitForPayload(std::string_view payload, std::chrono::milliseconds timeout = 10s);
  std::vector<Delivery> Received();
  std::vector<std::string> Payloads();

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnSubscribe(mosquitto*, void* self, int mid, int, const int*);

  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Delivery> received_;
  std::vector<int> acknowledged_;
};

// A TCP listener that plays the broker by hand, one connection at a time.
class FakeBroker {
 public:
  FakeBroker();
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }
  // Waits for a client to connect.
  void Accept(std::chrono::milliseconds timeout = 10s);
  // Reads one whole MQTT packet (fixed header included); empty on time-out
  // or end of stream.
  std::string ReadPacket(std::chrono::milliseconds timeout = 10s);
  void Send(std::string_view bytes);
  // Closes the current connection, as a broker that goes away.
  void Drop();
  // Whether the client has closed the connection (read returns end of stream).
  bool ClientClosed(std::chrono::milliseconds timeout = 5s);

 private:
  bool ReadExactly(char* out, std::size_t size, std::chrono::steady_clock::time_point deadline);

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
};

// The process's log records, written to a file by logger::InitLogger. The
// first use sets the logger up; Mark/Since read what was written in between.
class LogCapture {
 public:
  static LogCapture& Get();
  std::size_t Mark();
  std::string Since(std::size_t mark);
  // How often `needle` occurs in what was written since `mark`.
  std::size_t Count(std::size_t mark, std::string_view needle);
  // Waits until `needle` occurs at least `count` times since `mark`.
  bool WaitFor(std::size_t mark, std::string_view needle, std::size_t count = 1,
               std::chrono::milliseconds timeout = 10s);

 private:
  LogCapture();
  TempDir dir_;
  std::string path_;
};

// Bytes as "0x10 0x17 ..." for readable failures.
std::string Hex(std::string_view bytes);

}  // namespace rowcast::mq::testing
