// The shared listener against real clients on loopback: oversized heads,
// crowds of slow clients, the connection bound, kept-alive connections.
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_probes.h"
#include "process_figures.h"
#include "raw_connection.h"
#include "sdk/http/bounded_server.h"

namespace rowcast::http {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kHello = testing::GetRequest("/hello");

// A BoundedServer on a loopback port of its own, serving GET /hello.
class RunningServer {
 public:
  // The route and the bind are in place before thread_ starts Serve, so port() is valid as soon as
  // the constructor returns. Port 0 lets the system pick a free port, and Bind hands back the
  // number it picked. ASSERT cannot be used in a constructor, so a failed bind throws.
  explicit RunningServer(Limits limits = {}) : server_(limits) {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    Result<int> port = server_.Bind("127.0.0.1:0");
    if (!port) throw std::runtime_error(port.error().text());
    port_ = *port;
    thread_ = std::jthread([this] { (void)server_.Serve(); });
  }
  // Stop must run here: the members are destroyed next, thread_ first because it is declared last,
  // and its join waits until Serve has returned. server_ then goes away with no thread inside it.
  ~RunningServer() { server_.Stop(); }

  int port() const { return port_; }

 private:
  BoundedServer server_;
  int port_ = 0;
  std::jthread thread_;
};

TEST(BoundedServer, OversizedHeadsAreRefusedAndNotKept) {
  RunningServer server;
  struct Case {
    const char* what;
    std::string prefix;
    const char* status_line;
  };
  std::string many_headers = "GET /hello HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many_headers += "X-N" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"endless request line", "GET /", "HTTP/1.1 414"},
      {"endless header", "GET /hello HTTP/1.1\r\nX-Long: ", "HTTP/1.1 431"},
      {"too many headers", many_headers, "HTTP/1.1 431"},
  };
  testing::ResetPeakRss();
  // Read after the reset, so the difference below is the growth during the probes alone. It goes
  // unused when the comparison is compiled out under the thread sanitizer.
  [[maybe_unused]] const std::size_t before = testing::PeakRss();
  for (const Case& c : cases) {
    const testing::ProbeOutcome outcome = testing::SendEndlessLine(server.port(), c.prefix, 20 << 20);
    EXPECT_TRUE(outcome.closed) << c.what;
    // An empty reply is accepted because closing a socket with unread input can reset the
    // connection, which may discard the status line before the client reads it.
    EXPECT_THAT(outcome.reply, AnyOf(IsEmpty(), StartsWith(c.status_line))) << c.what;
  }
  // 60 MB were sent; a listener that kept them would pass this many times over.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(testing::PeakRss() - before, std::size_t{16} << 20);
#endif
  EXPECT_THAT(testing::Exchange(server.port(), kHello, 30s), StartsWith("HTTP/1.1 200"));
}

TEST(BoundedServer, SlowClientsNeitherHoldWorkersNorOutstayTheRequestTime) {
  Limits limits;
  // With one worker, a single slow client holding it would leave nobody to answer the exchange
  // below.
  limits.workers = 1;
  limits.request_timeout = 2s;
  RunningServer server(limits);
  testing::TricklingClients slow(server.port(), 400, "GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: 1234567890\r\n",
                                 100ms);
  // The deadline of this exchange is the check: a starved listener answers
  // only once the slow clients time out.
  EXPECT_THAT(testing::Exchange(server.port(), kHello, 2s), StartsWith("HTTP/1.1 200"));
  // The 2s bound covers the request as a whole: clients that keep trickling bytes are still
  // closed, all 400 of them.
  EXPECT_EQ(slow.ClosedWithin(30s), 400u);
}

TEST(BoundedServer, AFullListenerMakesRoomByClosingTheLongestWaiting) {
  Limits limits;
  limits.max_connections = 32;
  RunningServer server(limits);
  testing::TricklingClients slow(server.port(), 100, "GET /hello HTTP/1.1\r\nX-Slow: 1234567890\r\n", 100ms);
  // The new client is served although 100 others compete for 32 places. Its own connection may
  // push out one more, so the count below is a lower bound: 100 - 32 = 68.
  EXPECT_THAT(testing::Exchange(server.port(), kHello, 2s), StartsWith("HTTP/1.1 200"));
  // Of the 100 only the bound's worth stay open.
  EXPECT_GE(slow.ClosedWithin(5s), 100u - 32u);
}

TEST(BoundedServer, KeptAliveConnectionAnswersPipelinedRequestsInOrder) {
  RunningServer server;
  testing::RawConnection client("127.0.0.1", server.port());
  // The 404 in the middle makes the order visible, since three equal replies could not be told
  // apart.
  ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /nothing HTTP/1.1\r\nHost: t\r\n\r\n" +
                          kHello));
  const std::string replies = client.ReadUntilClosed(30s);
  const std::size_t first = replies.find("HTTP/1.1 200");
  const std::size_t second = replies.find("HTTP/1.1 404");
  // Starts one past the first match to find the second 200. If first is npos the sum wraps to 0,
  // and the assertion on first reports the failure.
  const std::size_t third = replies.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(first, std::string::npos) << replies;
  ASSERT_NE(second, std::string::npos) << replies;
  ASSERT_NE(third, std::string::npos) << replies;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST(BoundedServer, StopEndsServeAlsoWithClientsConnected) {
  auto server = std::make_unique<RunningServer>();
  testing::TricklingClients slow(server->port(), 10, "GET /hello HTTP/1.1\r\n", 100ms);
  server.reset();  // joins Serve
  EXPECT_EQ(slow.ClosedWithin(10s), 10u);
}

TEST(BoundedServer, EveryInterfaceAndEmptyPortForms) {
  BoundedServer server;
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  Result<int> port = server.Bind(":");
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_GT(*port, 0);
  std::jthread serving([&] { (void)server.Serve(); });
  // One bind to the empty host must take clients over both IPv4 and IPv6 loopback.
  for (const char* host : {"127.0.0.1", "::1"}) {
    testing::RawConnection client(host, *port);
    ASSERT_TRUE(client.Send(kHello));
    EXPECT_THAT(client.ReadUntilClosed(30s), StartsWith("HTTP/1.1 200")) << host;
  }
  server.Stop();
}

TEST(BoundedServer, BindFailuresNameTheAddress) {
  BoundedServer first;
  Result<int> port = first.Bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  BoundedServer second;
  const std::string taken = "127.0.0.1:" + std::to_string(*port);
  Result<int> again = second.Bind(taken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "listen tcp " + taken + ": Address already in use");
  // 99999 is above 65535, the highest port, so the address itself is refused.
  EXPECT_THAT(second.Bind("127.0.0.1:99999").error().text(), HasSubstr("invalid port"));
}

}  // namespace
}  // namespace rowcast::http
