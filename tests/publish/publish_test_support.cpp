/*
 * Sets up both ends of a publishing test: a host on a real MQTT queue and a subscriber at the
 * broker, kept apart from other runs by a project name made of process id and counter.
 * RecordingQueue takes the broker's place where that is enough: under its lock it stores each call
 * before deciding whether to fail, so failed attempts are recorded too. The time zone is set
 * during static initialisation.
 */
#include "publish_test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "sdk/host/settings.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "test_servers.h"

namespace rowcast::host::testing {
namespace {

// Before main, so that every thread of the test sees the same zone.
const bool kZoneSet = [] {
  SetZone(kTestZone);
  return true;
}();

}  // namespace

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "pub" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

Subscriber::Subscriber(const std::vector<std::string>& filters)
    : RawSubscriber(rowcast::testing::TestServers::FromEnvironment().mqtt()) {
  (void)kZoneSet;
  for (const std::string& filter : filters) Subscribe(filter);
}

TestHost::TestHost() : project(UniqueName()) {
  Config settings;
  settings.Project = project;
  settings.MQ.Timeout = std::chrono::seconds(60);
  mq::Config config;
  config.Type = "mqtt";
  config.MQTT = SharedBroker();
  auto queue = mq::NewMQ(config);
  if (!queue) throw std::runtime_error("NewMQ: " + queue.error().text());
  // Kept besides the copy handed to the host, so that a test can close the queue early. The
  // destructor then calls it a second time.
  clean = queue->close;
  host = std::make_unique<Host>(std::move(settings), queue->mq, queue->close);
}

TestHost::~TestHost() { CloseQueue(); }

void TestHost::CloseQueue() {
  if (clean) clean();
}

Status RecordingQueue::Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) {
  std::lock_guard lock(mu_);
  calls_.push_back({ctx, ctx.Deadline(), ctx.Err(), parts, std::string(payload)});
  if (fail_) return Fail("broker gone");
  return {};
}

void RecordingQueue::FailFromNowOn() {
  std::lock_guard lock(mu_);
  fail_ = true;
}

std::vector<RecordingQueue::Call> RecordingQueue::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace rowcast::host::testing
