// Publish throughput of the queue's MQTT back end against libmosquitto used
// directly (mqtt_raw_publish.h), both measured where it counts: messages the
// broker delivers to a subscriber per second, 200-byte payloads, QoS 0.
//
// Needs the test broker (scripts/services.sh start). Runs the two publishers
// in turns and takes the median of each. Prints each figure as
// "<figure>: <value> <unit> (goal ...)".
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_raw_publish.h"
#include "sdk/base/context.h"
#include "sdk/mq/mq.h"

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

}  // namespace

int main() {
  auto broker = rowcast::bench::BrokerFromEnvironment();
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().text().c_str());
    return 1;
  }
  const std::string prefix = "rowcast-mq-bench-" + std::to_string(::getpid());
  auto counter = DeliveryCounter::Open(*broker, prefix + "/#");
  if (!counter) {
    std::fprintf(stderr, "subscriber: %s\n", counter.error().text().c_str());
    return 1;
  }

  rowcast::mq::Config config;
  config.Type = "mqtt";
  config.MQTT.Host = broker->host;
  config.MQTT.Port = broker->port;
  config.MQTT.Username = broker->username;
  config.MQTT.Password = broker->password;
  auto queue = rowcast::mq::NewMQ(config);
  if (!queue) {
    std::fprintf(stderr, "queue: %s\n", queue.error().text().c_str());
    return 1;
  }
  rowcast::mq::MQ& mq = *queue->first;
  const rowcast::Context ctx;
  const std::vector<std::string> payloads = Payloads();

  std::vector<double> raw_rates, mq_rates, raw_call_rates, mq_call_rates;
  for (int round = 0; round < kRounds; ++round) {
    const std::string raw_topic = prefix + "/raw/" + std::to_string(round);
    (*counter)->Expect(raw_topic);
    auto start = Clock::now();
    auto raw = rowcast::bench::RawPublish(*broker, raw_topic, payloads);
    if (!raw) {
      std::fprintf(stderr, "raw publish: %s\n", raw.error().text().c_str());
      return 1;
    }
    raw_call_rates.push_back(kMessages / raw->calls_s);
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
    mq_rates.push_back((*counter)->RateSince(start, kMessages, std::chrono::seconds(60)));
  }
  queue->second();

  const double raw = Median(raw_rates), ours = Median(mq_rates);
  std::printf("raw_delivered_per_s: %.0f msg/s (goal >= 100000)\n", raw);
  std::printf("mq_delivered_per_s: %.0f msg/s (goal >= 100000)\n", ours);
  std::printf("raw_publish_calls_per_s: %.0f msg/s (goal >= 100000)\n", Median(raw_call_rates));
  std::printf("mq_publish_calls_per_s: %.0f msg/s (goal >= 100000)\n", Median(mq_call_rates));
  std::printf("publish_ratio: %.2f (goal >= 0.8)\n", ours / raw);
  return 0;
}
