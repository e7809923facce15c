#include "sdk/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace rowcast {

// Shared cancellation state of one cancellable level of the chain.
struct Context::CancelState {
  std::shared_ptr<CancelState> parent;
  std::optional<Clock::time_point> deadline;  // own deadline combined with the parent's

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  const char* reason = nullptr;  // guarded by mu; set once
  std::vector<std::weak_ptr<CancelState>> children;  // guarded by mu

  void Cancel(const char* why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lock(mu);
      if (reason != nullptr) return;
      reason = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->Cancel(why);
  }

  const char* Reason() const {
    {
      std::lock_guard lock(mu);
      if (reason != nullptr) return reason;
    }
    if (deadline && Clock::now() >= *deadline) return kContextDeadlineExceeded;
    return nullptr;
  }

  bool WaitUntil(std::optional<Clock::time_point> until) const {
    std::unique_lock lock(mu);
    for (;;) {
      if (reason != nullptr) return true;
      auto now = Clock::now();
      if (deadline && now >= *deadline) return true;
      std::optional<Clock::time_point> wake = deadline;
      if (until && (!wake || *until < *wake)) wake = until;
      if (until && now >= *until) return false;
      if (wake) cv.wait_until(lock, *wake);
      else cv.wait(lock);
    }
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const ContextKey* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable level, inherited
};

// The root has no node at all: most calls start from a fresh root, and
// making one then costs nothing.
Context::Context() = default;

Context::CancelState* Context::Cancellation() const { return node_ ? node_->cancel.get() : nullptr; }

Context Context::WithValue(const ContextKey& key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->key = &key;
  node->value = std::move(value);
  if (node_) node->cancel = node_->cancel;
  return Context(std::move(node));
}

const std::any* Context::Find(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->key == &key) return &n->value;
  return nullptr;
}

std::pair<Context, Context::CancelFunc> Context::Derive(
    std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<CancelState>();
  if (node_) state->parent = node_->cancel;
  std::optional<Clock::time_point> inherited = Deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  state->deadline = deadline;
  if (state->parent) {
    std::unique_lock lock(state->parent->mu);
    if (state->parent->reason != nullptr) {
      const char* why = state->parent->reason;
      lock.unlock();
      state->Cancel(why);
    } else {
      auto& kids = state->parent->children;
      std::erase_if(kids, [](const auto& w) { return w.expired(); });
      kids.push_back(state);
    }
  }
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancel = state;
  return {Context(std::move(node)), CancelFunc(state)};
}

void Context::CancelFunc::operator()() const {
  if (auto s = state_.lock()) s->Cancel(kContextCanceled);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const { return Derive(std::nullopt); }

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  return Derive(deadline);
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return Derive(Clock::now() + timeout);
}

std::optional<Clock::time_point> Context::Deadline() const {
  const CancelState* cancel = Cancellation();
  return cancel ? cancel->deadline : std::nullopt;
}

Status Context::Err() const {
  for (const CancelState* s = Cancellation(); s != nullptr; s = s->parent.get())
    if (const char* why = s->Reason()) return Fail(why);
  return {};
}

bool Context::WaitFor(Clock::duration timeout) const {
  const CancelState* cancel = Cancellation();
  if (!cancel) {
    // Never done: just let the time pass. Sleeping without a state to
    // notify keeps the root context free of shared mutable state.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [] { return false; });
    return false;
  }
  // Cancellation of an ancestor reaches this level through its children list.
  return cancel->WaitUntil(Clock::now() + timeout);
}

void Context::Wait() const {
  const CancelState* cancel = Cancellation();
  if (!cancel) {
    std::promise<void>().get_future().wait();  // never done
  }
  cancel->WaitUntil(std::nullopt);
}

}  // namespace rowcast
