// Context: the request context that every waiting operation takes.
//
// A Context carries a deadline, a cancellation signal and typed values
// (log fields, queue routing, ...). It is immutable: WithValue, WithCancel,
// WithTimeout and WithDeadline return derived contexts and never change the
// one they are called on. A derived context is done when its parent is done,
// when its own deadline passes or when its own cancel function runs.
//
// Values are looked up by key; a key is the address of a ContextKey object,
// so two packages can never collide. A later value for the same key hides an
// earlier one. Lookups walk the chain, which stays short in practice.
//
// Thread-safety: a Context may be copied and used from any thread; cancel
// functions may run from any thread, any number of times.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "sdk/base/error.h"

namespace rowcast {

// Identity of one kind of context value. Define one per field, e.g.
//   inline constexpr ContextKey kModuleKey{"module"};
struct ContextKey {
  const char* name;
};

using Clock = std::chrono::steady_clock;

class Context {
  struct Node;
  struct CancelState;

 public:
  // The empty root: never done, no deadline, no values.
  Context();

  Context WithValue(const ContextKey& key, std::any value) const;

  // The cancel function of a derived context: calling it makes the context
  // done and lets go of what it holds. Copyable, callable any number of
  // times, and harmless once the context itself is gone. Converts to
  // std::function<void()>.
  class CancelFunc {
   public:
    void operator()() const;

   private:
    friend class Context;
    explicit CancelFunc(std::weak_ptr<CancelState> state) : state_(std::move(state)) {}
    std::weak_ptr<CancelState> state_;
  };

  // A context that is done once `cancel` runs (or the parent is done).
  std::pair<Context, CancelFunc> WithCancel() const;
  // As WithCancel, and done at `deadline` (or earlier if the parent's is earlier).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // The value stored under `key` if it has type T; nullptr when absent or of another type.
  template <class T>
  const T* Value(const ContextKey& key) const {
    const std::any* v = Find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // The earliest deadline on the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  bool Done() const { return !Err().has_value(); }
  // Whether the context can ever be done: false for the root and the
  // contexts that only add values to it.
  bool CanBeDone() const { return Cancellation() != nullptr; }
  // Status of the context: an error "context canceled" or "context deadline
  // exceeded" once done, success before.
  Status Err() const;
  // Blocks until the context is done or `timeout` has passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done.
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* Find(const ContextKey& key) const;
  // The nearest cancellable level of the chain; null when there is none.
  CancelState* Cancellation() const;
  std::pair<Context, CancelFunc> Derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<const Node> node_;  // null for the root
};

// The text of the errors a done context reports.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

}  // namespace rowcast
