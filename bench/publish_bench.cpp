// Samples per second that WritePoints gets to a subscriber, beside libmosquitto
// publishing the very same message bytes directly (mqtt_raw_publish.h).
//
// Each sample has 10 numeric fields that all go through the full conversion:
// scaling from a raw range, rounding, a factor and a "valid" check of a
// number range and a rate against the previous value. One publishing thread,
// log level 3 (warnings), QoS 0. Both rates are counted where it matters:
// from the first call to the last message the broker delivered to a
// subscriber. The raw payloads are the messages WritePoints produced for the
// same samples, caught beforehand by a queue that only records them.
//
// Needs the test broker (scripts/services.sh start). Rounds alternate the
// two publishers; each figure is the median over the rounds, and the ratio
// is the median of each round's own ratio, so that a slower or faster spell
// of the machine moves both sides of it. The last lines are the figures,
// "<figure>: <value> <unit> (goal ...)".
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "mqtt_raw_publish.h"
#include "test_servers.h"
#include "or_exit.h"
#include "sdk/host/host.h"
#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"

namespace {

using namespace rowcast;
using bench::DeliveryCounter;
using bench::Median;
using bench::OrExit;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSamples = 200000;
constexpr int kRounds = 9;

entity::Tag ConvertedTag(std::string id) {
  entity::Tag tag;
  tag.ID = std::move(id);
  tag.TagValue = entity::TagValue{0, 100, 0, 3};  // raw 0..3 → 0..100
  tag.Fixed = 2;
  tag.Mod = 0.1;
  entity::Range range;
  range.Method = entity::RangeMethodValid;
  range.Conditions = std::vector<entity::RangeCondition>{
      {entity::ConditionModeNumber, entity::ConditionRange, 0, 9.5, std::nullopt, true, ""},
      {entity::ConditionModeRate, entity::ConditionRange, -50, 50, std::nullopt, false, ""},
  };
  range.Active = entity::ActiveBoundary;
  range.InvalidAction = entity::InvalidActionSave;
  tag.Range = range;
  return tag;
}

// One device with its 10 data points, as a driver holds it between
// samples: the tags come from the configuration, and each sample only brings
// a time and the raw readings. The point is built once and its values are
// replaced per sample, the way a table job fills the point of a row.
constexpr std::size_t kFields = 10;

entity::Point Device(std::string table) {
  const char* ids[kFields] = {"temperature", "pressure", "flow_rate", "level", "voltage",
                              "current",     "power",    "frequency", "speed", "humidity"};
  entity::Point p;
  p.Table = std::move(table);
  p.ID = "device-000123";
  p.Fields.emplace();
  for (const char* id : ids) p.Fields->push_back({ConvertedTag(id), Value(0.0)});
  return p;
}

// The raw readings of all samples, kFields per sample: values in 0..3.2 with
// three decimals, so that a few fall outside the valid range.
std::vector<double> Readings() {
  std::mt19937_64 rng(1);
  std::vector<double> readings(kSamples * kFields);
  for (double& r : readings) r = static_cast<double>(rng() % 3200) / 1000.0;
  return readings;
}

// Turns `p` into sample `i`.
void Fill(entity::Point& p, const std::vector<double>& readings, std::size_t i) {
  p.UnixTime = 1718000000000 + static_cast<std::int64_t>(i);
  for (std::size_t k = 0; k < kFields; ++k) (*p.Fields)[k].Value = Value(readings[i * kFields + k]);
}

// A queue that keeps what it is given, to catch the bytes WritePoints publishes.
class RecordingQueue final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override { return {}; }
  Status UnSubscription(const Context&, const std::vector<std::string>&) override { return {}; }
  Status Publish(const Context&, const std::vector<std::string>&, std::string_view payload) override {
    payloads.emplace_back(payload);
    return {};
  }
  std::vector<std::string> payloads;
};

std::vector<std::string> MessagesOf(const host::Config& settings, const std::vector<double>& readings) {
  auto recorder = std::make_shared<RecordingQueue>();
  host::Host host(settings, recorder, nullptr);
  entity::Point p = Device("table-01");
  for (std::size_t i = 0; i < kSamples; ++i) {
    Fill(p, readings, i);
    if (auto s = host.WritePoints(Context(), p); !s) {
      std::fprintf(stderr, "WritePoints: %s\n", s.error().text().c_str());
      std::exit(1);
    }
  }
  return std::move(recorder->payloads);
}

}  // namespace

int main() {
  logger::Config log;
  log.Level = logger::WarnLevel;
  logger::InitLogger(log);

  const bench::BrokerAddress broker = testing::TestServers::FromEnvironment().mqtt();
  const std::string project = "rowcast-publish-bench-" + std::to_string(::getpid());
  auto counter = OrExit(DeliveryCounter::Open(broker, "+/" + project + "/#"), "subscriber");

  host::Config settings;
  settings.Project = project;
  settings.MQ.Timeout = std::chrono::seconds(60);
  const mq::Config config = bench::QueueConfigFor(broker);

  const std::vector<double> readings = Readings();
  const auto recorded = Clock::now();
  const std::vector<std::string> messages = MessagesOf(settings, readings);
  // The host's own cost per sample, without a broker: conversion, checks,
  // previous values, encoding (plus a copy of each message).
  const double host_ns = std::chrono::duration<double, std::nano>(Clock::now() - recorded).count() / kSamples;
  std::printf("message: %zu bytes, e.g. %s\n", messages.front().size(), messages.front().c_str());

  std::vector<double> ours, raw, calls, raw_calls, ratios;
  for (int round = 0; round < kRounds; ++round) {
    // A host of its own per round, so each starts without previous values,
    // as the recorded messages did.
    auto queue = OrExit(mq::NewMQ(config), "queue");
    host::Host host(settings, queue.mq, queue.close);
    const std::string table = "table-" + std::to_string(round);
    counter->Expect("data/" + project + "/" + table + "/device-000123");
    // A topic of its own per round; the message bytes stay the same.
    entity::Point p = Device(table);
    auto start = Clock::now();
    for (std::size_t i = 0; i < kSamples; ++i) {
      Fill(p, readings, i);
      if (auto s = host.WritePoints(Context(), p); !s) {
        std::fprintf(stderr, "WritePoints: %s\n", s.error().text().c_str());
        return 1;
      }
    }
    calls.push_back(kSamples / std::chrono::duration<double>(Clock::now() - start).count());
    ours.push_back(counter->RateSince(start, kSamples, std::chrono::seconds(120)));
    queue.close();

    const std::string raw_topic = "raw/" + project + "/" + std::to_string(round);
    counter->Expect(raw_topic);
    start = Clock::now();
    bench::RawPublishTimes raw_times = OrExit(bench::RawPublish(broker, raw_topic, messages), "raw publish");
    raw_calls.push_back(kSamples / raw_times.calls_s);
    raw.push_back(counter->RateSince(start, kSamples, std::chrono::seconds(120)));
    ratios.push_back(ours.back() / raw.back());
  }

  const double ours_rate = Median(ours), raw_rate = Median(raw);
  // Where the time goes: how fast each publisher's calls return, before delivery.
  std::printf("writepoints_without_broker: %.0f ns/sample\n", host_ns);
  std::printf("writepoints_calls_per_s: %.0f samples/s\n", Median(calls));
  std::printf("raw_publish_calls_per_s: %.0f samples/s\n", Median(raw_calls));
  std::printf("writepoints_samples_per_s: %.0f samples/s (goal >= 100000)\n", ours_rate);
  std::printf("raw_samples_per_s: %.0f samples/s\n", raw_rate);
  std::printf("ratio: %.2f (goal >= 0.8)\n", Median(ratios));
  return 0;
}
