/*
 * A context is a pointer to an immutable chain of nodes, each holding a value or starting a
 * cancellable level. Values are found by walking towards the root, while cancellation lives in
 * separate CancelStates that nodes below share. Cancel pushes its reason down through the
 * children; a deadline is instead combined when a level is derived and compared with the clock on
 * each query. Links up are strong and links down weak, so levels form no ownership cycle.
 */
#include "sdk/base/context.h"

#include <algorithm>
#include <future>
#include <vector>

#include "sdk/base/mutex.h"

namespace rowcast {

// Shared cancellation state of one cancellable level of the chain.
struct Context::CancelState {
  std::shared_ptr<CancelState> parent;
  std::optional<Clock::time_point> deadline;  // own deadline combined with the parent's

  mutable Mutex mu;
  mutable CondVar cv;
  const char* reason GUARDED_BY(mu) = nullptr;  // set once
  std::vector<std::weak_ptr<CancelState>> children GUARDED_BY(mu);

  // The first reason stays. Children are cancelled after the lock is released, so two levels'
  // mutexes are never held together.
  void Cancel(const char* why) EXCLUDES(mu) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      MutexLock lock(mu);
      if (reason != nullptr) return;
      reason = why;
      kids.swap(children);
    }
    cv.NotifyAll();
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->Cancel(why);
  }

  const char* Reason() const EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (reason != nullptr) return reason;
    }
    if (deadline && Clock::now() >= *deadline) return kContextDeadlineExceeded;
    return nullptr;
  }

  bool WaitUntil(std::optional<Clock::time_point> until) const EXCLUDES(mu) {
    MutexLock lock(mu);
    for (;;) {
      if (reason != nullptr) return true;
      auto now = Clock::now();
      if (deadline && now >= *deadline) return true;
      // Sleeps until the earlier limit, then tests again. With the deadline in 5 s, an `until` in
      // 3 s returns false after 3 s, and one in 8 s returns true after 5 s.
      std::optional<Clock::time_point> wake = deadline;
      if (until && (!wake || *until < *wake)) wake = until;
      if (until && now >= *until) return false;
      if (wake) cv.WaitUntil(mu, *wake);
      else cv.Wait(mu);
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
  // Keys match by address, not content, and the innermost value hides outer ones of the same key.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->key == &key) return &n->value;
  return nullptr;
}

std::pair<Context, Context::CancelFunc> Context::Derive(
    std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<CancelState>();
  if (node_) state->parent = node_->cancel;
  std::optional<Clock::time_point> inherited = Deadline();
  // A child can only shorten the time: 30 s asked under a parent with 10 s left stays at 10 s.
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  state->deadline = deadline;
  if (state->parent) {
    CancelState& parent = *state->parent;
    MutexLock lock(parent.mu);
    // Checked under the same lock that guards the push below: a cancelled parent has already given
    // up its list and would never reach a new child, so the child is cancelled here.
    if (parent.reason != nullptr) {
      const char* why = parent.reason;
      lock.Unlock();
      state->Cancel(why);
    } else {
      auto& kids = parent.children;
      // Drops children that are gone, so a long-lived parent's list doesn't grow with every
      // derivation.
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
  // Does nothing once the level's state has been freed.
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
  // Ancestors are asked too, since a parent's reason is set before Cancel reaches its children.
  for (const CancelState* s = Cancellation(); s != nullptr; s = s->parent.get())
    if (const char* why = s->Reason()) return Fail(why);
  return {};
}

bool Context::WaitFor(Clock::duration timeout) const {
  const CancelState* cancel = Cancellation();
  if (!cancel) {
    // Never done: just let the time pass. Sleeping without a state to
    // notify keeps the root context free of shared mutable state.
    Mutex mu;
    CondVar cv;
    MutexLock lock(mu);
    const auto until = Clock::now() + timeout;
    while (cv.WaitUntil(mu, until)) {
    }
    return false;
  }
  // Cancellation of an ancestor reaches this level through its children list.
  return cancel->WaitUntil(Clock::now() + timeout);
}

void Context::Wait() const {
  const CancelState* cancel = Cancellation();
  if (!cancel) {
    // The temporary promise lives until the wait ends, which never happens, so a null `cancel`
    // doesn't reach the line below.
    std::promise<void>().get_future().wait();  // never done
  }
  cancel->WaitUntil(std::nullopt);
}

}  // namespace rowcast
