// The standard-output back end: one line per publish, the topic written as
// the configured back end addresses its broker, the payload unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sdk/mq/stdout.h"

namespace rowcast::mq {
namespace {

// What the queue wrote to a pipe.
class Pipe {
 public:
  // A failed pipe() is reported but does not stop the constructor, because a fatal gtest assertion
  // contains a return that constructors cannot use.
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int in() const { return fds_[1]; }
  // Does a single read of at most 4096 bytes. The object keeps its own write end open, so reading
  // an empty pipe blocks instead of returning ""; call it only after something was written.
  std::string Read() const {
    char buf[4096];
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fds_[2] = {-1, -1};
};

// The level "t 1" contains a space, and it stays unescaped in the expected line. Only the joining
// character varies: dots for rabbit, slashes for the others.
TEST(StdoutMQTest, PublishWritesTheTopicAsTheConfiguredBackEndAddressesIt) {
  const struct {
    const char* type;
    const char* line;
  } cases[] = {
      {"mqtt", "data/p1/t 1/d1 {\"v\":\"a b\"}\n"},
      {"MQTT", "data/p1/t 1/d1 {\"v\":\"a b\"}\n"},
      {"rabbit", "data.p1.t 1.d1 {\"v\":\"a b\"}\n"},
      {"kafka", "data/p1/t 1/d1 {\"v\":\"a b\"}\n"},
  };
  for (const auto& c : cases) {
    // A fresh pipe per case keeps one type's output out of the next comparison.
    Pipe pipe;
    Config config;
    config.Type = c.type;
    Result<Queue> queue = NewStdoutMQ(config, pipe.in());
    ASSERT_TRUE(queue) << c.type;
    ASSERT_TRUE(queue->mq->Publish(Context(), {"data", "p1", "t 1", "d1"}, R"({"v":"a b"})")) << c.type;
    EXPECT_EQ(pipe.Read(), c.line) << c.type;
    queue->close();
  }
}

TEST(StdoutMQTest, AnUnknownTypeFailsAndNothingIsReceived) {
  Pipe pipe;
  Config config;
  config.Type = "carrier-pigeon";
  Result<Queue> unknown = NewStdoutMQ(config, pipe.in());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "未知mq类型");

  config.Type = "mqtt";
  Result<Queue> queue = NewStdoutMQ(config, pipe.in());
  ASSERT_TRUE(queue);
  // Both calls must report failure, since this queue only writes.
  EXPECT_FALSE(queue->mq->Consume(Context(), {"data", "#"}, -1, nullptr));
  EXPECT_FALSE(queue->mq->UnSubscription(Context(), {"data", "#"}));
}

}  // namespace
}  // namespace rowcast::mq
