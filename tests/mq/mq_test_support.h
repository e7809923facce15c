// Helpers for the queue tests: brokers (the shared test broker, a private
// mosquitto that a test may stop and start, a scripted fake that shows the
// bytes a client sends); the shared raw subscriber and log capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt/config.h"
#include "child_process.h"
#include "log_capture.h"
#include "raw_subscriber.h"
#include "shared_broker.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace rowcast::mq::testing {

using namespace std::chrono_literals;

using rowcast::testing::TempDir;

using rowcast::testing::SharedBroker;

// A topic prefix no other test run uses.
std::string UniquePrefix();

using rowcast::testing::WaitUntil;

// The Connect and Lost calls of one or more observers, in the order they came.
class Events {
 public:
  void Add(std::string event);
  // Waits until `event` has been recorded `count` times.
  bool WaitFor(const std::string& event, int count = 1, std::chrono::milliseconds timeout = 20s);
  // Waits until `count` events of any kind have been recorded.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<std::string> list();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// An observer that records the queue's Connect and Lost calls and answers
// them with success: in a list of its own as "connect" and "lost", or, named,
// in a list shared with other observers as "connect <name>" and "lost <name>".
class Recorder : public Callback {
 public:
  Recorder() = default;
  Recorder(Events& shared, const std::string& name) : events_(&shared), suffix_(" " + name) {}

  Status Connect(MQ&) override;
  Status Lost(MQ&) override;
  // Waits until `count` calls have been recorded.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    return events_->WaitForCount(count, timeout);
  }
  std::vector<std::string> events() { return events_->list(); }

 private:
  Events own_;
  Events* events_ = &own_;
  std::string suffix_;
};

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
  // SIGTERM: the broker saves its state. Killed when it has not ended
  // within ten seconds.
  void Stop(int signal = 15);
  // SIGSTOP / SIGCONT: a broker that stops answering, its connections open.
  void Freeze();
  void Thaw();
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  MQTTConfig Config() const;
  rowcast::testing::BrokerAddress Address() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<rowcast::testing::ChildProcess> process_;
};

using rowcast::testing::Delivery;
using rowcast::testing::RawSubscriber;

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

using rowcast::testing::LogCapture;

// Bytes as "0x10 0x17 ..." for readable failures.
std::string Hex(std::string_view bytes);

}  // namespace rowcast::mq::testing
