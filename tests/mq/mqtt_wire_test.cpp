// The bytes the MQTT back end puts on the wire, checked against a scripted
// fake broker: CONNECT settings, PUBLISH flags, resending after a reconnect,
// DISCONNECT at clean-up, the connect timeout and the ping watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "mq_test_support.h"
#include "wait_until.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt/client.h"

namespace rowcast::mq {
namespace {

using namespace testing;

std::string Str16(std::string_view s) {
  std::string out{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)};
  return out.append(s);
}

// A packet with its fixed header; remaining lengths below 128 only.
std::string Packet(unsigned char first, std::string_view body) {
  std::string out{static_cast<char>(first), static_cast<char>(body.size())};
  return out.append(body);
}

const std::string kConnack311 = Packet(0x20, std::string("\x00\x00", 2));
const std::string kConnack5 = Packet(0x20, std::string("\x00\x00\x00", 3));

MQTTConfig FakeSettings(const FakeBroker& fake) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = fake.port();
  c.Username = "admin";
  c.Password = "pw";
  return c;
}

// Opens the queue while the fake plays the broker's part of the handshake.
Result<Queue> OpenAgainst(FakeBroker& fake, const MQTTConfig& settings, std::string* connect,
                          const std::string& connack = kConnack311) {
  Config c;
  c.Type = "mqtt";
  c.MQTT = settings;
  auto opening = std::async(std::launch::async, [c] { return NewMQ(c); });
  fake.Accept();
  *connect = fake.ReadPacket();
  fake.Send(connack);
  return opening.get();
}

TEST(MqttWireTest, ConnectCarriesTheSettings) {
  struct Case {
    std::uint64_t version, keep_alive;
    std::string user, password;
    std::string want_body;
  };
  const std::string creds = Str16("admin") + Str16("pw");
  const std::string no_client_id = Str16("");
  const Case cases[] = {
      // Defaults: MQTT 3.1.1, clean session, user and password, 60 s, no client id.
      {0, 0, "admin", "pw", Str16("MQTT") + "\x04\xc2" + std::string("\x00\x3c", 2) + no_client_id + creds},
      {4, 30, "admin", "pw", Str16("MQTT") + "\x04\xc2" + std::string("\x00\x1e", 2) + no_client_id + creds},
      {0, 0, "admin", "", Str16("MQTT") + "\x04\x82" + std::string("\x00\x3c", 2) + no_client_id + Str16("admin")},
      {0, 0, "", "", Str16("MQTT") + "\x04\x02" + std::string("\x00\x3c", 2) + no_client_id},
      // MQTT 5 adds its properties: libmosquitto announces a receive maximum of 20.
      {5, 0, "admin", "pw",
       Str16("MQTT") + "\x05\xc2" + std::string("\x00\x3c", 2) + std::string("\x03\x21\x00\x14", 4) + no_client_id +
           creds},
  };
  for (const Case& c : cases) {
    FakeBroker fake;
    MQTTConfig settings = FakeSettings(fake);
    settings.ProtocolVersion = c.version;
    settings.KeepAlive = c.keep_alive;
    settings.Username = c.user;
    settings.Password = c.password;
    std::string connect;
    auto queue = OpenAgainst(fake, settings, &connect, c.version == 5 ? kConnack5 : kConnack311);
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    EXPECT_EQ(Hex(connect), Hex(Packet(0x10, c.want_body))) << "version " << c.version;
    queue->close();
  }
}

TEST(MqttWireTest, Mqtt31ConnectNamesItsOwnProtocol) {
  // MQTT 3.1 does not allow an empty client id: libmosquitto makes one up.
  FakeBroker fake;
  MQTTConfig settings = FakeSettings(fake);
  settings.ProtocolVersion = 3;
  std::string connect;
  auto queue = OpenAgainst(fake, settings, &connect);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  const std::string head = Str16("MQIsdp") + "\x03\xc2" + std::string("\x00\x3c", 2);
  ASSERT_GT(connect.size(), 2 + head.size());
  EXPECT_EQ(Hex(connect.substr(2, head.size())), Hex(head));
  queue->close();
}

TEST(MqttWireTest, PublishIsQoS0NotRetainedAndCleanUpDisconnects) {
  FakeBroker fake;
  std::string connect;
  auto queue = OpenAgainst(fake, FakeSettings(fake), &connect);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  ASSERT_TRUE(queue->mq->Publish(Context(), {"data", "p1", "t1", "d1"}, "hello").has_value());
  EXPECT_EQ(Hex(fake.ReadPacket()), Hex(Packet(0x30, Str16("data/p1/t1/d1") + "hello")));
  queue->close();
  EXPECT_EQ(Hex(fake.ReadPacket()), Hex(std::string("\xe0\x00", 2)));
  EXPECT_TRUE(fake.ClientClosed());
}

// A broker that reads more slowly than the service publishes must not make
// the unwritten messages pile up in memory: once a bounded amount waits for
// the socket, Publish waits until it has been written.
TEST(MqttWireTest, PublishWaitsForTheSocketWhileTheBrokerReadsNothing) {
  FakeBroker fake;
  std::string connect;
  auto queue = OpenAgainst(fake, FakeSettings(fake), &connect);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  // Far more than the socket buffers of both ends take while nobody reads.
  constexpr int kMessages = 48;
  const std::string payload(1 << 20, 'x');
  std::atomic<bool> broker_reading{false};
  auto publishing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!queue->mq->Publish(Context(), {"t"}, payload)) return std::string("publish failed");
    }
    return std::string(broker_reading ? "" : "every publish returned before the broker read anything");
  });
  // Time enough to copy every message into memory, were nothing holding the publisher back.
  publishing.wait_for(1s);
  broker_reading = true;
  // Fixed header: type, a remaining length of three bytes; topic "t" with its length.
  const std::size_t packet_size = 1 + 3 + 2 + 1 + payload.size();
  int read = 0;
  while (read < kMessages && fake.ReadPacket().size() == packet_size) ++read;
  EXPECT_EQ(read, kMessages);
  if (read < kMessages) fake.Drop();  // a lost connection releases a waiting publisher
  EXPECT_EQ(publishing.get(), "");
  queue->close();
}

TEST(MqttWireTest, QoS1IsSentAgainAfterAReconnectBeforeNewerMessages) {
  FakeBroker fake;
  MQTTConfig settings = FakeSettings(fake);
  settings.QoS = 1;
  std::string connect;
  auto queue = OpenAgainst(fake, settings, &connect);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  MQ& mq = *queue->mq;

  ASSERT_TRUE(mq.Publish(Context(), {"data", "a"}, "first").has_value());
  std::string first = fake.ReadPacket();
  ASSERT_EQ(first.size(), 2 + 2 + 6 + 2 + 5u) << Hex(first);
  const std::string id = first.substr(10, 2);
  EXPECT_EQ(Hex(first), Hex(Packet(0x32, Str16("data/a") + id + "first")));

  // The broker goes away without acknowledging; a publish made meanwhile waits.
  ASSERT_TRUE(WaitUntil([&] { return mq.counters().connected.value() == 1; }));
  fake.Drop();
  ASSERT_TRUE(WaitUntil([&] { return mq.counters().connected.value() == 0; }));  // the client saw the loss
  ASSERT_TRUE(mq.Publish(Context(), {"data", "a"}, "second").has_value());

  // The client comes back (its first retry is immediate, the next after 1 s).
  std::string reconnect;
  for (int i = 0; i < 3 && reconnect.empty(); ++i) {
    try {
      fake.Accept(3s);
      reconnect = fake.ReadPacket();
    } catch (const std::exception&) {
    }
  }
  ASSERT_EQ(reconnect, connect);
  fake.Send(kConnack311);
  // The unacknowledged message again, flagged as a duplicate, then the newer one.
  EXPECT_EQ(Hex(fake.ReadPacket()), Hex(Packet(0x3a, Str16("data/a") + id + "first")));
  std::string second = fake.ReadPacket();
  ASSERT_EQ(second.size(), 2 + 2 + 6 + 2 + 6u) << Hex(second);
  EXPECT_EQ(Hex(second), Hex(Packet(0x32, Str16("data/a") + second.substr(10, 2) + "second")));
  queue->close();
}

TEST(MqttWireTest, MessagesKeptWhileReconnectingGoFirstInOrder) {
  FakeBroker fake;
  std::string connect;
  auto queue = OpenAgainst(fake, FakeSettings(fake), &connect);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  MQ& mq = *queue->mq;
  ASSERT_TRUE(WaitUntil([&] { return mq.counters().connected.value() == 1; }));
  fake.Drop();
  ASSERT_TRUE(WaitUntil([&] { return mq.counters().connected.value() == 0; }));  // the client saw the loss
  for (const char* p : {"k1", "k2", "k3"}) ASSERT_TRUE(mq.Publish(Context(), {"t"}, p).has_value());
  EXPECT_EQ(mq.counters().connected.value(), 0);
  EXPECT_EQ(mq.counters().buffered.value(), 3);
  EXPECT_EQ(mq.counters().published.value(), 0u);  // kept, not yet handed to a connection

  std::string reconnect;
  for (int i = 0; i < 3 && reconnect.empty(); ++i) {
    try {
      fake.Accept(3s);
      reconnect = fake.ReadPacket();
    } catch (const std::exception&) {
    }
  }
  ASSERT_EQ(reconnect, connect);
  fake.Send(kConnack311);
  for (const char* p : {"k1", "k2", "k3"}) EXPECT_EQ(Hex(fake.ReadPacket()), Hex(Packet(0x30, Str16("t") + p)));
  ASSERT_TRUE(mq.Publish(Context(), {"t"}, "k4").has_value());
  EXPECT_EQ(Hex(fake.ReadPacket()), Hex(Packet(0x30, Str16("t") + "k4")));
  // The connection is counted once the client's turn that sent the kept
  // messages has ended, which may be just after they reach the broker.
  WaitUntil([&] { return mq.counters().connected.value() != 0; });
  EXPECT_EQ(mq.counters().connected.value(), 1);
  EXPECT_EQ(mq.counters().buffered.value(), 0);
  EXPECT_EQ(mq.counters().reconnects.value(), 1u);
  EXPECT_EQ(mq.counters().dropped.value(), 0u);
  EXPECT_EQ(mq.counters().published.value(), 4u);
  queue->close();
}

TEST(MqttWireTest, SubscriptionAnswers) {
  FakeBroker fake;
  std::string connect;
  auto queue = OpenAgainst(fake, FakeSettings(fake), &connect);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  MQ& mq = *queue->mq;
  Handler ignore = [](std::string_view, const std::vector<std::string>&, std::string_view) {};
  auto consume = [&] { return std::async(std::launch::async, [&] { return mq.Consume(Context(), {"a", "+"}, -1, ignore); }); };

  // SUBSCRIBE: packet id, filter, QoS 0. A SUBACK with 0x80 is a refusal.
  auto refused = consume();
  std::string subscribe = fake.ReadPacket();
  ASSERT_EQ(subscribe.size(), 2 + 2 + 2 + 3 + 1u) << Hex(subscribe);
  const std::string id = subscribe.substr(2, 2);
  EXPECT_EQ(Hex(subscribe), Hex(Packet(0x82, id + Str16("a/+") + '\0')));
  fake.Send(Packet(0x90, id + "\x80"));
  Status s = refused.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "subscription refused by the broker");

  // Granted QoS 0: success.
  auto granted = consume();
  subscribe = fake.ReadPacket();
  fake.Send(Packet(0x90, subscribe.substr(2, 2) + '\0'));
  EXPECT_TRUE(granted.get().has_value());

  // No answer before the connection breaks: the wait ends with the cause.
  auto unanswered = consume();
  ASSERT_FALSE(fake.ReadPacket().empty());
  fake.Drop();
  s = unanswered.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "The connection was lost.");
  queue->close();
}

TEST(MqttWireTest, ConnectTimeoutSettingBoundsTheFirstAttempt) {
  FakeBroker silent;  // accepts, never answers
  MQTTConfig settings = FakeSettings(silent);
  settings.ConnectTimeout = 1;
  Config c;
  c.Type = "mqtt";
  c.MQTT = settings;
  auto queue = NewMQ(c);
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().text(), "connect timed out after 1s");
}

// The client alone, with a short ping timeout, against a broker that stops
// answering: the keep-alive ping goes out, the answer is awaited for the ping
// timeout, then the connection counts as lost and the client dials again.
class RecordingListener : public MqttClient::Listener {
 public:
  void OnConnected() override { Add("connected"); }
  void OnLost(const std::string& cause) override { Add("lost: " + cause); }
  void OnMessage(std::string, std::string) override {}
  void OnFlushed(const Flushed&) override {}
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST(MqttWireTest, UnansweredPingEndsTheConnection) {
  FakeBroker fake;
  MqttClient::Options options;
  options.host = "127.0.0.1";
  options.port = fake.port();
  options.keep_alive_s = 5;
  options.ping_timeout = 1s;
  RecordingListener listener;
  QueueCounters counters;
  auto opening = std::async(std::launch::async, [&] { return MqttClient::Open(options, listener, counters); });
  fake.Accept();
  ASSERT_FALSE(fake.ReadPacket().empty());
  fake.Send(kConnack311);
  auto client = opening.get();
  ASSERT_TRUE(client.has_value()) << client.error().text();

  EXPECT_EQ(Hex(fake.ReadPacket(8s)), Hex(std::string("\xc0\x00", 2)));  // PINGREQ after the keep-alive
  EXPECT_TRUE(listener.WaitFor("lost: pingresp not received, disconnecting", 5s));
  fake.Accept(5s);  // dialled again
  EXPECT_FALSE(fake.ReadPacket().empty());
}

}  // namespace
}  // namespace rowcast::mq
