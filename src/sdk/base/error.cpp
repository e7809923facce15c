/*
 * Builds errors on a shared state block. Functions that add something write only to a block they
 * have just made, so existing copies of an error stay unchanged.
 */
#include "sdk/base/error.h"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace rowcast {

Error::Error(std::string text) : state_(std::make_shared<State>()) { state_->text = std::move(text); }

Error Error::Wrap(std::string text, Error cause) {
  Error e(std::move(text));
  e.state_->cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Cause and stack stay shared with the source; only the block pointing to them is new.
Error Error::Copy() const { return Error(std::make_shared<State>(*state_)); }

Error Error::WithStack() const {
  Error e = Copy();
  // Skip this frame so the stack starts at the caller.
  boost::stacktrace::stacktrace trace(1, static_cast<std::size_t>(-1));
  std::ostringstream out;
  for (const auto& frame : trace) {
    out << '\n' << frame.name();
    if (!frame.source_file().empty()) out << "\n\t" << frame.source_file() << ':' << frame.source_line();
  }
  e.state_->stack = std::make_shared<const std::string>(out.str());
  return e;
}

std::string Error::Detailed() const {
  std::string out = state_->text;
  // The nearest stack wins, starting with this error's own; causes' texts are not added.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->state_->stack) {
      out += *e->state_->stack;
      break;
    }
  }
  return out;
}

}  // namespace rowcast
