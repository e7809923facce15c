// Waiting in tests for something to happen: the condition is polled until it
// holds or the deadline passes, so a test is as sure on a slow, shared
// machine as on a fast one and costs only the time the condition takes.
// A test asserts on the result (true: it held), never on how long it took.
#pragma once

#include <chrono>
#include <thread>

namespace rowcast::testing {

// Whether `holds()` became true within `timeout`; it is called at once and
// then every `poll`.
template <class Condition>
bool WaitUntil(Condition&& holds, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace rowcast::testing
