/*
 * Turns each publish into one line and writes it to the descriptor under a mutex. The topic
 * separator is chosen once from the configured type, and an unknown type fails before a queue is
 * made. The receiving operations return an error.
 */
#include "sdk/mq/stdout.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sdk/base/mutex.h"
#include "sdk/mq/topic.h"

namespace rowcast::mq {
namespace {

class StdoutMQ final : public MQ {
 public:
  StdoutMQ(char separator, int fd) : separator_(separator), fd_(fd) {}

  void Callback(std::shared_ptr<mq::Callback>) override {}

  Status Consume(const Context&, const std::vector<std::string>&, int, Handler) override {
    return Fail("标准输出队列不接收消息");
  }

  Status Publish(const Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    // Each thread reuses its own buffer, so the line is built without the lock and later publishes
    // can reuse its capacity.
    thread_local std::string line;
    const JoinedTopic topic(parts, separator_);
    line.assign(topic.view());
    line += ' ';
    line += payload;
    line += '\n';
    return WriteAll(line);
  }

  Status UnSubscription(const Context&, const std::vector<std::string>&) override {
    return Fail("标准输出队列不接收消息");
  }

 private:
  // A write may take only part of a line; the lock keeps the rest of it
  // ahead of every other line.
  Status WriteAll(std::string_view line) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      // Interrupted before anything was written, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::string("标准输出写入失败: ") + std::strerror(errno));
      // If 6 of 10 bytes were written, the loop goes on with the last 4.
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  const char separator_;
  const int fd_;
  Mutex mu_;
};

}  // namespace

Result<Queue> NewStdoutMQ(const Config& config, int fd) {
  Result<char> separator = TopicSeparator(config.Type);
  if (!separator) return Fail(separator.error());
  return Queue{std::make_shared<StdoutMQ>(*separator, fd), [] {}};
}

}  // namespace rowcast::mq
