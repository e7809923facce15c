// Helpers for the AMQP tests: the shared test broker's settings, a RabbitMQ
// of the test's own that it may stop and start, a relay that cuts a client's
// connections without touching the broker, and a plain librabbitmq consumer
// that records every delivery with its properties as the broker hands it
// over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/mq/amqp/config.h"
#include "child_process.h"
#include "temp_dir.h"

namespace rowcast::mq::testing {

using namespace std::chrono_literals;

// The shared RabbitMQ of scripts/services.sh (ROWCAST_TEST_AMQP, an amqp://
// URL). Throws when it is not set: such a test fails.
RabbitMQConfig SharedRabbit();

// A RabbitMQ node of the test's own on free loopback ports (AMQP, Erlang
// distribution, port mapper), user admin / "secret", data kept in its own
// directory across Stop and Start. It dies with the process that started it.
class TestRabbit {
 public:
  TestRabbit();
  ~TestRabbit();
  TestRabbit(const TestRabbit&) = delete;
  TestRabbit& operator=(const TestRabbit&) = delete;

  void Start();  // returns once the AMQP port answers
  // SIGTERM, and waits for the node to end; killed when it has not ended
  // within a minute.
  void Stop();
  RabbitMQConfig Config() const;

 private:
  rowcast::testing::TempDir dir_;
  int port_;
  int dist_port_;
  int epmd_port_;
  std::unique_ptr<rowcast::testing::ChildProcess> process_;
};

// A TCP relay from a loopback port of its own to a broker, on a thread of its
// own. Cut ends relayed connections as a broken network would (the client
// sees its socket closed); while refusing, new connections are closed at
// once. While frozen it relays nothing and accepts nothing, as a broker
// that stops answering: a client's socket fills and its peer stays silent.
class TcpRelay {
 public:
  explicit TcpRelay(const RabbitMQConfig& broker);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // `broker` with its address replaced by the relay's.
  RabbitMQConfig Through(RabbitMQConfig broker) const;
  std::size_t Accepted();        // connections relayed so far
  void Cut(std::size_t index);   // the index-th connection, in accept order
  void CutAll();
  void Refuse(bool refuse);
  void Freeze(bool frozen);

 private:
  struct Link {
    int client;
    int server;
  };
  void Run();
  void Accept();
  void CutLocked(Link& link);

  const RabbitMQConfig broker_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<Link> links_;  // in accept order; fds are -1 once closed
  bool refuse_ = false;
  std::atomic<bool> frozen_ = false;
  std::thread thread_;
};

struct AmqpDelivery {
  std::string exchange;
  std::string routing_key;
  std::uint32_t flags;  // the properties present (AMQP_BASIC_*_FLAG)
  std::string content_type;
  int delivery_mode;
  std::string body;
};

// A plain librabbitmq consumer on a thread of its own: declares `exchange`
// (topic, durable), a durable queue of its own bound with `binding_key`, and
// records what arrives. With `reconnect` it connects again (and declares
// again) after the broker went away.
class RawAmqpConsumer {
 public:
  RawAmqpConsumer(RabbitMQConfig broker, std::string exchange, std::string binding_key, bool reconnect = false);
  ~RawAmqpConsumer();
  RawAmqpConsumer(const RawAmqpConsumer&) = delete;
  RawAmqpConsumer& operator=(const RawAmqpConsumer&) = delete;

  // Waits until at least `count` deliveries have arrived; false on time-out.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 20s);
  std::vector<AmqpDelivery> Received();

 private:
  void Run();
  bool ConsumeOnce();  // one connection's life; false when stopped

  const RabbitMQConfig broker_;
  const std::string exchange_;
  const std::string binding_key_;
  const std::string queue_;
  const bool reconnect_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<AmqpDelivery> received_;
  bool ready_ = false;
  std::optional<std::string> failed_;
  std::thread thread_;
};

// Declares a durable topic exchange with a plain client (so that publishes to
// it are accepted), or deletes one.
void DeclareExchange(const RabbitMQConfig& broker, const std::string& exchange);
void DeleteExchange(const RabbitMQConfig& broker, const std::string& exchange);

}  // namespace rowcast::mq::testing
