// Helpers of the publishing tests: the shared test broker, a libmosquitto
// subscriber that records what the broker delivers, a host wired to a real
// queue with its log going to a file, and the local time zone fixed at
// eight hours east of UTC.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/host/host.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "log_capture.h"
#include "raw_subscriber.h"
#include "shared_broker.h"

namespace rowcast::host::testing {

using namespace std::chrono_literals;

// The zone of every test: UTC+8 without daylight saving (set before main).
inline constexpr const char* kTestZone = "CST-8";
// Switches the process's local time zone.
void SetZone(const char* tz);

using rowcast::testing::SharedBroker;

// A text no other test run uses, for project ids and topics.
std::string UniqueName();

using rowcast::testing::Delivery;

// A RawSubscriber on the shared broker, subscribed to `filters` at QoS 0.
class Subscriber : public rowcast::testing::RawSubscriber {
 public:
  explicit Subscriber(const std::vector<std::string>& filters);
  explicit Subscriber(const std::string& filter) : Subscriber(std::vector<std::string>{filter}) {}
};

using rowcast::testing::LogCapture;
using rowcast::testing::MsgContains;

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

// A queue that records every publish instead of sending it, for checks of
// what the host hands the queue (topic parts, payload, request context)
// without a broker. Publishing fails with "broker gone" after FailFromNowOn.
class RecordingQueue final : public mq::MQ {
 public:
  struct Call {
    Context ctx;
    std::optional<Clock::time_point> deadline;
    Status err_during_call;  // the context's Err() while the publish ran
    std::vector<std::string> parts;
    std::string payload;
  };

  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override { return {}; }
  Status UnSubscription(const Context&, const std::vector<std::string>&) override { return {}; }
  Status Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) override;

  void FailFromNowOn();
  std::vector<Call> calls();

 private:
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
  bool fail_ = false;        // guarded by mu_
};

}  // namespace rowcast::host::testing
