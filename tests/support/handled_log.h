// HandledLog: records what a queue's message handler was called with, for
// tests that consume messages and wait for them to arrive.
//
// Thread-safety: handler() may be called from any number of threads at once
// (queues run handlers on their own threads); the other members may be
// called from any thread. The object must outlive every handler it gave out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rowcast::testing {

// One call of a handler.
struct Handled {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class HandledLog {
 public:
  // A handler of the queue interface's form that records each call.
  std::function<void(std::string_view, const std::vector<std::string>&, std::string_view)> handler();

  // Waits until a call brought `payload`; false when the time ran out.
  bool WaitForPayload(std::string_view payload, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until at least `count` calls were made; false when the time ran out.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every call so far, in the order they were made.
  std::vector<Handled> handled() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Handled> handled_;  // guarded by mu_
};

}  // namespace rowcast::testing
