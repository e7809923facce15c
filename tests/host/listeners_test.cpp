// The metrics and profiling listeners against hostile clients on loopback,
// and the profiling listener's address forms.
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_probes.h"
#include "log_capture.h"
#include "ports.h"
#include "process_figures.h"
#include "raw_connection.h"
#include "wait_until.h"
#include "sdk/host/metrics_listener.h"
#include "sdk/host/profiling.h"

namespace rowcast::host {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using rowcast::testing::GetRequest;

// Waits up to `wait` for the listener to report the port it bound.
int BoundPort(const ProfilingListener& listener, std::chrono::milliseconds wait = 20s) {
  // Gives 0 when the time runs out, so callers check the result before they connect.
  return rowcast::testing::WaitUntil([&] { return listener.port() > 0; }, wait) ? listener.port() : 0;
}

// The prefix opens a line that the probe then keeps extending; status_line is matched only as the
// start of the reply.
struct OversizedCase {
  const char* what;
  std::string prefix;
  const char* status_line;
};

// The first prefix never ends its request line, while the second completes it and never ends a
// header, so each meets a different limit and status.
const OversizedCase kOversized[] = {
    {"endless request line", "GET /", "HTTP/1.1 414"},
    {"endless header", "GET /healthz HTTP/1.1\r\nX-Long: ", "HTTP/1.1 431"},
};

// Sends each oversized head of 20 MB; every one is refused early and the
// process's memory does not take them in.
void ExpectOversizedHeadsRefused(int port) {
  // The listener runs inside this test process, so its buffers count in the figure. The reset
  // keeps an earlier, higher peak from hiding growth.
  testing::ResetPeakRss();
  // Its only use is compiled out under ThreadSanitizer, hence maybe_unused.
  [[maybe_unused]] const std::size_t before = testing::PeakRss();
  for (const OversizedCase& c : kOversized) {
    const testing::ProbeOutcome outcome = testing::SendEndlessLine(port, c.prefix, 20 << 20);
    EXPECT_TRUE(outcome.closed) << c.what;
    // An empty reply is accepted because closing while the client still sends can reset the
    // connection and lose the status line.
    EXPECT_THAT(outcome.reply, AnyOf(IsEmpty(), StartsWith(c.status_line))) << c.what;
  }
#ifndef __SANITIZE_THREAD__
  // The bound of 16 MiB is below the 20 MiB of one head, so a listener that stored a head whole
  // would exceed it.
  EXPECT_LT(testing::PeakRss() - before, std::size_t{16} << 20);
#endif
}

class MetricsListenerTest : public ::testing::Test {
 protected:
  MetricsListenerTest() {
    auto started = MetricsListener::Start("127.0.0.1:0", registry_, [] { return std::nullopt; });
    // Throwing makes gtest fail the test here, before a body could use a null listener_.
    if (!started) throw std::runtime_error(started.error().text());
    listener_ = std::move(*started);
  }

  // Declared before the listener, so it is destroyed after the listener that was started with it.
  metrics::Registry registry_;
  std::unique_ptr<MetricsListener> listener_;
};

TEST_F(MetricsListenerTest, OversizedHeadsAreRefused) {
  ExpectOversizedHeadsRefused(listener_->port());
  // Refusing the heads must leave the listener able to serve an ordinary request.
  EXPECT_THAT(testing::Exchange(listener_->port(), GetRequest("/healthz"), 30s), StartsWith("HTTP/1.1 200"));
}

TEST_F(MetricsListenerTest, HealthAnswersWhileSlowClientsTrickleAndTheyAreCutOff) {
  testing::TricklingClients slow(listener_->port(), 400, "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: 123456\r\n", 3s);
  // The deadline of this exchange is the check.
  EXPECT_THAT(testing::Exchange(listener_->port(), GetRequest("/healthz"), 2s), StartsWith("HTTP/1.1 200"));
  // A request has ten seconds from its first byte.
  EXPECT_EQ(slow.ClosedWithin(30s), 400u);
}

TEST(ProfilingListener, EmptyHostServesIpv4AndIpv6) {
  testing::LogCapture log;
  // The port is chosen beforehand because both the log text and the two address families are
  // checked against the same number.
  const std::string port = std::to_string(testing::FreeLoopbackPort());
  ProfilingListener listener("", port);
  ASSERT_TRUE(log.WaitFor(testing::Msg("pprof启动: 地址=:" + port)));
  ASSERT_EQ(BoundPort(listener), std::stoi(port));
  for (const char* host : {"127.0.0.1", "::1"}) {
    testing::RawConnection client(host, std::stoi(port));
    ASSERT_TRUE(client.Send(GetRequest("/debug/pprof/")));
    EXPECT_THAT(client.ReadUntilClosed(30s), StartsWith("HTTP/1.1 200")) << host;
  }
}

TEST(ProfilingListener, EmptyPortIsOneTheKernelPicks) {
  testing::LogCapture log;
  ProfilingListener listener("127.0.0.1", "");
  ASSERT_TRUE(log.WaitFor(testing::Msg("pprof启动: 地址=127.0.0.1:")));
  const int port = BoundPort(listener);
  ASSERT_GT(port, 0) << log.Text();
  EXPECT_THAT(testing::Exchange(port, GetRequest("/debug/pprof/"), 30s), StartsWith("HTTP/1.1 200"));
  // Nothing between the colon and the full stop would mean that the log shows the empty setting
  // instead of the port picked.
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("pprof启动: 地址=127.0.0.1:. ")));
}

TEST(ProfilingListener, BoundedAgainstOversizedAndSlowClients) {
  ProfilingListener listener("127.0.0.1", "0");
  const int port = BoundPort(listener);
  ASSERT_GT(port, 0);
  ExpectOversizedHeadsRefused(port);
  testing::TricklingClients slow(port, 400, "GET /debug/pprof/ HTTP/1.1\r\nX-Slow: 123456\r\n", 3s);
  // The slow clients are still in scope here, so this request competes with them for the listener.
  EXPECT_THAT(testing::Exchange(port, GetRequest("/debug/pprof/"), 2s), StartsWith("HTTP/1.1 200"));
}

}  // namespace
}  // namespace rowcast::host
