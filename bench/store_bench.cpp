// What the store on disk (mq.buffer.dir) costs and gives, on the MQTT queue
// at QoS 1 with 200-byte payloads on a four-part topic, against a mosquitto
// of the benchmark's own (so that it may be stopped and started), in one run:
//  - connected: messages acknowledged per CPU-second of the process with the
//    store set, against the in-memory outbox, in alternating rounds (the
//    median of each round's ratio; goal >= 0.9);
//  - replay: an outage of kOutage messages kept in the store, then the broker
//    back: messages acknowledged per second from the reconnection on, against
//    the connected rate with the store set (goal >= 0.8);
//  - bytes of the store's files per message kept, against payload + topic
//    (goal <= 1.2);
//  - the resident set: its peak during the outage less its figure after the
//    connected rounds with the store (goal <= 16 MiB).
// Prints each figure as "<figure>: <value> <unit> (goal ...)".
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cpu_time.h"
#include "mqtt_raw_publish.h"
#include "or_exit.h"
#include "ports.h"
#include "temp_dir.h"
#include "sdk/base/context.h"
#include "sdk/mq/mq.h"

namespace {

using namespace std::chrono_literals;
using rowcast::bench::Median;
using rowcast::bench::OrExit;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kConnected = 200000;  // messages of one connected round
constexpr std::size_t kOutage = 1000000;    // messages kept during the outage
constexpr std::size_t kPayloadSize = 200;
constexpr int kRounds = 4;
const std::vector<std::string> kParts{"data", "plant1", "pumps", "pump0001"};

// A payload of kPayloadSize bytes numbered `seq`, written into `out`: no
// copy of a million payloads stays in memory to blur the resident set.
void FillPayload(std::size_t seq, std::string& out) {
  out = "{\"seq\":" + std::to_string(seq) + ",\"v\":\"";
  out.resize(kPayloadSize - 2, 'x');
  out += "\"}";
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// A mosquitto on a free loopback port, anonymous, no persistence.
class OwnBroker {
 public:
  OwnBroker() : port_(rowcast::testing::FreeLoopbackPort()) {
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                           << (::getuid() == 0 ? "user root\n" : "");
  }
  ~OwnBroker() { Stop(); }
  void Start() {
    const char* path = std::getenv("PATH");
    const std::string with_sbin = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin";
    process_ = std::make_unique<rowcast::testing::ChildProcess>(
        std::vector<std::string>{"mosquitto", "-c", dir_ / "mosquitto.conf"},
        rowcast::testing::ChildOptions{.env = {{"PATH", with_sbin}},
                                       .out = rowcast::testing::Output::kDiscard,
                                       .err = rowcast::testing::Output::kDiscard});
    const auto deadline = Clock::now() + 10s;
    while (!rowcast::testing::LoopbackPortAnswers(port_)) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "mosquitto did not start on port %d\n", port_);
        std::exit(1);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void Stop() {
    if (process_) process_->Stop(SIGTERM, 10s);
    process_.reset();
  }
  rowcast::mq::MQTTConfig Config() const {
    rowcast::mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = port_;
    c.QoS = 1;
    c.BufferSize = 2 * kOutage;  // the in-memory outbox gives nothing up
    return c;
  }

 private:
  rowcast::testing::TempDir dir_;
  int port_;
  std::unique_ptr<rowcast::testing::ChildProcess> process_;
};

// Polls `done` every millisecond until it holds; ends the run when `limit`
// passes first.
void AwaitOrExit(const std::function<bool()>& done, std::chrono::seconds limit, const char* what) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "timed out waiting for %s\n", what);
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }
}

void PublishOrExit(rowcast::mq::MQ& mq, std::size_t from, std::size_t count, const std::function<void()>& each = {}) {
  std::string payload;
  for (std::size_t i = from; i < from + count; ++i) {
    FillPayload(i, payload);
    if (auto s = mq.Publish(rowcast::Context(), kParts, payload); !s) {
      std::fprintf(stderr, "publish: %s\n", s.error().text().c_str());
      std::exit(1);
    }
    if (each) each();
  }
}

struct ConnectedRun {
  double per_cpu_s = 0;  // acknowledged messages per CPU-second of the process
  double per_s = 0;      // acknowledged messages per second
};

// A fresh queue, `buffer` its outbox, publishes kConnected messages to the
// running broker and waits for every acknowledgement.
ConnectedRun RunConnected(const OwnBroker& broker, const rowcast::mq::BufferConfig& buffer) {
  rowcast::mq::Config config;
  config.Type = "mqtt";
  config.MQTT = broker.Config();
  config.Buffer = buffer;
  auto queue = OrExit(rowcast::mq::NewMQ(config), "queue");
  const auto& counts = queue.mq->counters();
  const double cpu = rowcast::bench::ProcessCpuSeconds();
  const auto start = Clock::now();
  PublishOrExit(*queue.mq, 0, kConnected);
  AwaitOrExit([&] { return counts.published.value() >= kConnected; }, 300s, "the connected round's acknowledgements");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_s = rowcast::bench::ProcessCpuSeconds() - cpu;
  queue.close();
  return {kConnected / cpu_s, kConnected / seconds};
}

std::uintmax_t BytesOfFiles(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

}  // namespace

int main() {
  OwnBroker broker;
  broker.Start();

  // Connected: alternating rounds, in memory and with the store.
  std::vector<double> memory_cpu, store_cpu, cpu_ratios, store_rates;
  for (int round = 0; round < kRounds; ++round) {
    rowcast::testing::TempDir dir;
    const rowcast::mq::BufferConfig on_disk{.Dir = dir / "outbox"};
    ConnectedRun memory, store;
    if (round % 2 == 0) {
      memory = RunConnected(broker, {});
      store = RunConnected(broker, on_disk);
    } else {
      store = RunConnected(broker, on_disk);
      memory = RunConnected(broker, {});
    }
    memory_cpu.push_back(memory.per_cpu_s);
    store_cpu.push_back(store.per_cpu_s);
    cpu_ratios.push_back(store.per_cpu_s / memory.per_cpu_s);
    store_rates.push_back(store.per_s);
  }

  // The outage, on a queue with the store, connected first so that the
  // figure it is held against is its own.
  rowcast::testing::TempDir dir;
  rowcast::mq::Config config;
  config.Type = "mqtt";
  config.MQTT = broker.Config();
  config.Buffer.Dir = dir / "outbox";
  auto queue = OrExit(rowcast::mq::NewMQ(config), "queue");
  rowcast::mq::MQ& mq = *queue.mq;
  const auto& counts = mq.counters();
  PublishOrExit(mq, 0, kConnected);
  AwaitOrExit([&] { return counts.published.value() >= kConnected; }, 300s, "the acknowledgements before the outage");
  const double connected_mib = ResidentMiB();

  broker.Stop();
  AwaitOrExit([&] { return counts.connected.value() == 0; }, 60s, "the queue to see the broker gone");
  double peak_mib = connected_mib;
  std::size_t n = 0;
  PublishOrExit(mq, kConnected, kOutage, [&] {
    if (++n % 10000 == 0) peak_mib = std::max(peak_mib, ResidentMiB());
  });
  AwaitOrExit([&] { return counts.buffered.value() >= static_cast<std::int64_t>(kOutage); }, 60s,
              "the outage's messages to be kept");
  peak_mib = std::max(peak_mib, ResidentMiB());
  const double stored = static_cast<double>(counts.stored.value());
  const double bytes_per_message = static_cast<double>(BytesOfFiles(dir / "outbox")) / stored;
  std::size_t topic_bytes = kParts.size() - 1;
  for (const std::string& p : kParts) topic_bytes += p.size();

  broker.Start();
  AwaitOrExit([&] { return counts.connected.value() == 1; }, 120s, "the reconnection");
  const auto replay_start = Clock::now();
  const std::uint64_t published_before = counts.published.value();
  AwaitOrExit([&] { return counts.published.value() >= kConnected + kOutage; }, 600s, "the replay");
  const double replay_s = std::chrono::duration<double>(Clock::now() - replay_start).count();
  const double replayed_per_s = static_cast<double>(kConnected + kOutage - published_before) / replay_s;
  queue.close();

  const double connected_rate = Median(store_rates);
  std::printf("memory_acked_per_cpu_s: %.0f msg/CPU-s\n", Median(memory_cpu));
  std::printf("store_acked_per_cpu_s: %.0f msg/CPU-s\n", Median(store_cpu));
  std::printf("store_cpu_ratio: %.2f (goal >= 0.9)\n", Median(cpu_ratios));
  std::printf("store_connected_per_s: %.0f msg/s\n", connected_rate);
  std::printf("store_replayed_per_s: %.0f msg/s (%.0f messages kept)\n", replayed_per_s, stored);
  std::printf("store_replay_ratio: %.2f (goal >= 0.8)\n", replayed_per_s / connected_rate);
  std::printf("store_bytes_per_message: %.1f B for %zu B of payload and %zu B of topic\n", bytes_per_message,
              kPayloadSize, topic_bytes);
  std::printf("store_bytes_ratio: %.2f (goal <= 1.2)\n",
              bytes_per_message / static_cast<double>(kPayloadSize + topic_bytes));
  std::printf("store_rss_connected: %.1f MiB\n", connected_mib);
  std::printf("store_rss_outage_growth: %.1f MiB over %zu messages (goal <= 16)\n", peak_mib - connected_mib, kOutage);
  return 0;
}
