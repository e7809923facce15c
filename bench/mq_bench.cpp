// Publish throughput of the queue's back ends against their client libraries
// used directly, in the same run, with the same waiting rule:
//  - MQTT against libmosquitto (mqtt_raw_publish.h), measured where it counts:
//    messages the broker delivers to a subscriber per second, 200-byte
//    payloads, QoS 0;
//  - AMQP against librabbitmq publishing on one channel, without and with
//    publisher confirms (waiting for each message's confirmation): publish
//    calls per second;
//  - Kafka against librdkafka producing and waiting for each message's
//    delivery report, on librdkafka's mock cluster (tools/kafka-sim): publish
//    calls per second.
//
// Needs the test brokers (scripts/services.sh start) and the build's
// tools/kafka-sim. Runs the publishers in turns, each round's first side
// alternating, and takes the medians.
// Prints each figure as "<figure>: <value> <unit> (goal ...)".
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mqtt_raw_publish.h"
#include "test_servers.h"
#include "sdk/base/context.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/amqp/queue.h"

namespace {

using rowcast::bench::BrokerAddress;
using rowcast::bench::DeliveryCounter;
using rowcast::bench::Median;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 200000;
constexpr std::size_t kPayloadSize = 200;
constexpr int kRounds = 3;

std::vector<std::string> Payloads() {
  std::vector<std::string> out;
  out.reserve(kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) {
    std::string p = "{\"seq\":" + std::to_string(i) + ",\"v\":\"";
    p.resize(kPayloadSize - 2, 'x');
    p += "\"}";
    out.push_back(std::move(p));
  }
  return out;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `raw` and `ours` (each returns messages per second, or a negative
// number on failure) in turns for `rounds` rounds and prints both medians and
// their ratio.
// Alternates which side runs first, and takes the median of each round's own
// ratio, so that a slower or faster spell of the machine moves both sides of it.
bool CompareRates(const char* name, int rounds, const std::function<double()>& raw,
                  const std::function<double()>& ours, double goal) {
  std::vector<double> raw_rates, our_rates, ratios;
  for (int round = 0; round < rounds; ++round) {
    double r, o;
    if (round % 2 == 0) {
      r = raw();
      o = ours();
    } else {
      o = ours();
      r = raw();
    }
    if (r < 0 || o < 0) return false;
    raw_rates.push_back(r);
    our_rates.push_back(o);
    ratios.push_back(o / r);
  }
  std::printf("%s_raw_per_s: %.0f msg/s (goal >= %.0f)\n", name, Median(raw_rates), goal);
  std::printf("%s_mq_per_s: %.0f msg/s (goal >= %.0f)\n", name, Median(our_rates), goal);
  std::printf("%s_ratio: %.2f (goal >= 0.8)\n", name, Median(ratios));
  return true;
}

// --- AMQP --------------------------------------------------------------------

constexpr std::size_t kAmqpMessages = 100000;
constexpr std::size_t kAmqpConfirmedMessages = 5000;
constexpr int kAmqpRounds = 5;

amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// librabbitmq on one channel, the way the back end publishes: same
// properties; with `confirm`, waits for each message's basic.ack.
double RawAmqpRate(const BrokerAddress& b, const std::string& exchange, const std::vector<std::string>& payloads,
                   std::size_t count, bool confirm) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(c);
  if (amqp_socket_open(socket, b.host.c_str(), b.port) != AMQP_STATUS_OK) return -1;
  const std::string vhost = b.vhost.empty() ? "/" : b.vhost;
  if (amqp_login(c, vhost.c_str(), 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, b.user.c_str(), b.password.c_str())
          .reply_type != AMQP_RESPONSE_NORMAL) {
    return -1;
  }
  amqp_channel_open(c, 1);
  if (confirm) amqp_confirm_select(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return -1;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = Bytes("text/plain");
  props.delivery_mode = 1;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (amqp_basic_publish(c, 1, Bytes(exchange), Bytes("bench.raw.p1"), 0, 0, &props, Bytes(payloads[i])) !=
        AMQP_STATUS_OK) {
      return -1;
    }
    if (!confirm) continue;
    for (;;) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(c, &frame) != AMQP_STATUS_OK) return -1;
      if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD) break;
    }
  }
  const double rate = count / Seconds(start);
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
  return rate;
}

double OurAmqpRate(rowcast::mq::MQ& mq, const rowcast::Context& ctx, const std::vector<std::string>& payloads,
                   std::size_t count) {
  const std::vector<std::string> parts{"bench", "mq", "p1"};
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto s = mq.Publish(ctx, parts, payloads[i]); !s) {
      std::fprintf(stderr, "amqp publish: %s\n", s.error().text().c_str());
      return -1;
    }
  }
  return count / Seconds(start);
}

bool AmqpRows(const BrokerAddress& b, const std::vector<std::string>& payloads) {
  // Published to an exchange with nothing bound: the broker takes and drops
  // every message alike, for both publishers.
  const std::string exchange = "amq.topic";
  for (const bool confirm : {false, true}) {
    rowcast::mq::Config config;
    config.Type = "rabbit";
    config.Rabbit.Host = b.host;
    config.Rabbit.Port = b.port;
    config.Rabbit.Username = b.user;
    config.Rabbit.Password = b.password;
    config.Rabbit.VHost = b.vhost;
    config.Rabbit.Confirm = confirm;
    auto queue = rowcast::mq::NewMQ(config);
    if (!queue) {
      std::fprintf(stderr, "amqp queue: %s\n", queue.error().text().c_str());
      return false;
    }
    const rowcast::Context ctx = rowcast::Context().WithValue(rowcast::mq::kExchangeKey, exchange);
    const std::size_t count = confirm ? kAmqpConfirmedMessages : kAmqpMessages;
    bool ok = CompareRates(
        confirm ? "amqp_confirmed" : "amqp", kAmqpRounds,
        [&] { return RawAmqpRate(b, exchange, payloads, count, confirm); },
        [&] { return OurAmqpRate(*queue->mq, ctx, payloads, count); }, confirm ? 1000 : 50000);
    queue->close();
    if (!ok) return false;
  }
  return true;
}

// --- Kafka -------------------------------------------------------------------

constexpr std::size_t kKafkaMessages = 5000;
constexpr int kKafkaRounds = 7;

// tools/kafka-sim of this build, started for the run; it prints its
// bootstrap list as its first line.
class KafkaSimProcess {
 public:
  ~KafkaSimProcess() {
    if (process_) process_->Stop(SIGTERM);
  }
  bool Start() {
    const auto sim = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "kafka-sim";
    process_ = std::make_unique<rowcast::testing::ChildProcess>(
        std::vector<std::string>{sim.string(), "--brokers", "3", "--partitions", "3", "--topic", "bench"},
        rowcast::testing::ChildOptions{.err = rowcast::testing::Output::kInherit});
    if (!process_->WaitForOutput("\n")) return false;
    bootstrap_ = process_->out().substr(0, process_->out().find('\n'));
    return !bootstrap_.empty();
  }
  const std::string& bootstrap() const { return bootstrap_; }

 private:
  std::unique_ptr<rowcast::testing::ChildProcess> process_;
  std::string bootstrap_;
};

void OnRawDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  *static_cast<rd_kafka_resp_err_t*>(m->_private) = m->err;
}

// librdkafka with the back end's producer settings; each message is produced
// and its delivery report awaited before the next.
double RawKafkaRate(const std::string& bootstrap, const std::vector<std::string>& payloads) {
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (auto [k, v] : {std::pair{"bootstrap.servers", bootstrap.c_str()}, {"request.required.acks", "1"},
                      {"linger.ms", "0"}, {"max.in.flight.requests.per.connection", "5"}}) {
    if (rd_kafka_conf_set(conf, k, v, error, sizeof error) != RD_KAFKA_CONF_OK) return -1;
  }
  rd_kafka_conf_set_dr_msg_cb(conf, &OnRawDelivery);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  if (rk == nullptr) return -1;
  // The back end asks for the cluster's metadata when it opens; so does this.
  const struct rd_kafka_metadata* metadata = nullptr;
  if (rd_kafka_metadata(rk, 0, nullptr, &metadata, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_metadata_destroy(metadata);
  }
  const std::string key = "mq/p1";
  // The first message finds the leaders; it is not timed.
  auto produce = [&](const std::string& payload) {
    rd_kafka_resp_err_t result = RD_KAFKA_RESP_ERR__IN_PROGRESS;
    if (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("bench"), RD_KAFKA_V_KEY(key.data(), key.size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(&result),
                          RD_KAFKA_V_END) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return false;
    }
    while (result == RD_KAFKA_RESP_ERR__IN_PROGRESS) rd_kafka_poll(rk, 100);
    return result == RD_KAFKA_RESP_ERR_NO_ERROR;
  };
  double rate = -1;
  if (produce(payloads[0])) {
    const auto start = Clock::now();
    std::size_t i = 0;
    for (; i < kKafkaMessages && produce(payloads[i]); ++i) {
    }
    if (i == kKafkaMessages) rate = kKafkaMessages / Seconds(start);
  }
  rd_kafka_destroy(rk);
  return rate;
}

// A fresh queue per round, as the raw loop makes a fresh producer: a
// connection to the mock cluster slows to about a third after some ten
// thousand requests, so both sides must start each round alike.
double OurKafkaRate(const rowcast::mq::Config& config, const std::vector<std::string>& payloads) {
  auto queue = rowcast::mq::NewMQ(config);
  if (!queue) {
    std::fprintf(stderr, "kafka queue: %s\n", queue.error().text().c_str());
    return -1;
  }
  rowcast::mq::MQ& mq = *queue->mq;
  const std::vector<std::string> parts{"bench", "mq", "p1"};
  double rate = -1;
  // The first message finds the leaders; it is not timed.
  if (mq.Publish(rowcast::Context(), parts, payloads[0])) {
    const auto start = Clock::now();
    std::size_t i = 0;
    for (; i < kKafkaMessages; ++i) {
      if (auto s = mq.Publish(rowcast::Context(), parts, payloads[i]); !s) {
        std::fprintf(stderr, "kafka publish: %s\n", s.error().text().c_str());
        break;
      }
    }
    if (i == kKafkaMessages) rate = kKafkaMessages / Seconds(start);
  }
  queue->close();
  return rate;
}

bool KafkaRows(const std::vector<std::string>& payloads) {
  KafkaSimProcess sim;
  if (!sim.Start()) {
    std::fprintf(stderr, "kafka-sim did not start\n");
    return false;
  }
  rowcast::mq::Config config;
  config.Type = "kafka";
  std::string rest = sim.bootstrap();
  for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
    config.Kafka.Brokers.push_back(rest.substr(0, comma));
  }
  config.Kafka.Brokers.push_back(rest);
  // CRC-32 of the key, as librdkafka's default partitioner of the raw loop:
  // both send to the same partition, and so to the same broker.
  config.Kafka.Balancer = "CRC32Balancer";
  return CompareRates(
      "kafka", kKafkaRounds, [&] { return RawKafkaRate(sim.bootstrap(), payloads); },
      [&] { return OurKafkaRate(config, payloads); }, 1000);
}

}  // namespace

int main() {
  const rowcast::testing::TestServers servers = rowcast::testing::TestServers::FromEnvironment();
  const BrokerAddress broker = servers.mqtt();
  const std::string prefix = "rowcast-mq-bench-" + std::to_string(::getpid());
  auto counter = DeliveryCounter::Open(broker, prefix + "/#");
  if (!counter) {
    std::fprintf(stderr, "subscriber: %s\n", counter.error().text().c_str());
    return 1;
  }

  const rowcast::mq::Config config = rowcast::bench::QueueConfigFor(broker);
  auto queue = rowcast::mq::NewMQ(config);
  if (!queue) {
    std::fprintf(stderr, "queue: %s\n", queue.error().text().c_str());
    return 1;
  }
  rowcast::mq::MQ& mq = *queue->mq;
  const rowcast::Context ctx;
  const std::vector<std::string> payloads = Payloads();

  std::vector<double> raw_rates, mq_rates, raw_call_rates, mq_call_rates, raw_written_rates, call_ratios;
  for (int round = 0; round < kRounds; ++round) {
    const std::string raw_topic = prefix + "/raw/" + std::to_string(round);
    (*counter)->Expect(raw_topic);
    auto start = Clock::now();
    auto raw = rowcast::bench::RawPublish(broker, raw_topic, payloads);
    if (!raw) {
      std::fprintf(stderr, "raw publish: %s\n", raw.error().text().c_str());
      return 1;
    }
    raw_call_rates.push_back(kMessages / raw->calls_s);
    raw_written_rates.push_back(kMessages / raw->written_s);
    raw_rates.push_back((*counter)->RateSince(start, kMessages, std::chrono::seconds(60)));

    const std::vector<std::string> parts{prefix, "mq", std::to_string(round)};
    (*counter)->Expect(prefix + "/mq/" + std::to_string(round));
    start = Clock::now();
    for (const std::string& p : payloads) {
      if (auto s = mq.Publish(ctx, parts, p); !s) {
        std::fprintf(stderr, "publish: %s\n", s.error().text().c_str());
        return 1;
      }
    }
    mq_call_rates.push_back(kMessages / std::chrono::duration<double>(Clock::now() - start).count());
    call_ratios.push_back(mq_call_rates.back() / raw_call_rates.back());
    mq_rates.push_back((*counter)->RateSince(start, kMessages, std::chrono::seconds(60)));
  }
  queue->close();

  const double raw = Median(raw_rates), ours = Median(mq_rates);
  std::printf("raw_delivered_per_s: %.0f msg/s (goal >= 100000)\n", raw);
  std::printf("mq_delivered_per_s: %.0f msg/s (goal >= 100000)\n", ours);
  std::printf("raw_publish_calls_per_s: %.0f msg/s (goal >= 100000)\n", Median(raw_call_rates));
  std::printf("mq_publish_calls_per_s: %.0f msg/s (goal >= 100000)\n", Median(mq_call_rates));
  // The raw loop's calls return once libmosquitto has queued the message, in
  // memory without bound; the queue's wait while about 1 MiB is unwritten.
  // Beside the calls' ratio, the raw loop's rate until its last byte reached
  // the socket: what the queue's calls can match with bounded memory.
  std::printf("raw_publish_written_per_s: %.0f msg/s\n", Median(raw_written_rates));
  std::printf("mq_publish_calls_ratio: %.2f (goal >= 0.8)\n", Median(call_ratios));
  std::printf("publish_ratio: %.2f (goal >= 0.8)\n", ours / raw);
  if (!AmqpRows(servers.amqp(), payloads)) return 1;
  if (!KafkaRows(payloads)) return 1;
  return 0;
}
