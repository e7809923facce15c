/*
 * Copies each handler call into a list under one mutex and wakes the waiters, which then search or
 * count the whole list again. Entries are never removed, so a wait also succeeds at once for calls
 * made before it began.
 */
#include "handled_log.h"

#include <algorithm>

namespace rowcast::testing {

std::function<void(std::string_view, const std::vector<std::string>&, std::string_view)> HandledLog::handler() {
  return [this](std::string_view topic, const std::vector<std::string>& parts, std::string_view payload) {
    std::lock_guard lock(mu_);
    // The views may point at memory that is gone after the call, so their text is copied.
    handled_.push_back(Handled{std::string(topic), parts, std::string(payload)});
    // Waiters may be waiting for different things, so all of them must look.
    changed_.notify_all();
  };
}

bool HandledLog::WaitForPayload(std::string_view payload, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(handled_.begin(), handled_.end(), [&](const Handled& h) { return h.payload == payload; });
  });
}

bool HandledLog::WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return handled_.size() >= count; });
}

std::vector<Handled> HandledLog::handled() const {
  std::lock_guard lock(mu_);
  return handled_;
}

}  // namespace rowcast::testing
