// Error and Result: failures as values.
//
// An Error is an immutable, cheaply copyable failure description:
//  - text():  the whole message, as a caller would print it;
//  - cause(): the wrapped error, when the error was made with Wrap (the
//             "%w" of a formatted message), so callers can inspect the chain;
//  - a typed payload (at most one) for callers that need more than text, e.g.
//             the logger's suggestion/focus or an HTTP status;
//  - an optional call stack, captured where WithStack was called.
//
// Result<T> is std::expected<T, Error>; Status is Result<void>. Nothing is
// thrown across package boundaries: exceptions of third-party code are caught
// at the edge and turned into an Error.
//
// Thread-safety: an Error may be copied and read from any thread.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace rowcast {

class Error {
 public:
  explicit Error(std::string text);

  // An error whose text is `text` (which normally already contains the
  // cause's text) and whose cause is `cause`.
  static Error Wrap(std::string text, Error cause);

  const std::string& text() const { return state_->text; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return state_->cause.get(); }

  // A copy that carries `payload`; replaces any earlier payload.
  template <class T>
  Error WithPayload(T payload) const {
    Error e = Copy();
    e.mutable_state().payload = std::move(payload);
    return e;
  }
  // The payload if it has type T, else nullptr. Only this error's own payload
  // is looked at, not the causes'.
  template <class T>
  const T* payload() const { return std::any_cast<T>(&state_->payload); }

  // A copy that carries the call stack of the caller.
  Error WithStack() const;
  bool has_stack() const { return state_->stack != nullptr; }
  // The text followed, when a stack was captured, by one line per frame
  // (the "%+v" form of an error).
  std::string Detailed() const;

 private:
  struct State;
  explicit Error(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Error Copy() const;
  State& mutable_state() { return *state_; }

  struct State {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any payload;
    std::shared_ptr<const std::string> stack;  // rendered frames
  };
  std::shared_ptr<State> state_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace rowcast
