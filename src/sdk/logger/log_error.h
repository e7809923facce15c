// LogError: an error that carries advice for the operator (Suggest) and how
// urgently it needs attention (focus) from the place a fault is detected to
// the record that reports it.
//
// A LogError is a rowcast::Error whose payload is a LogError and whose cause
// is the underlying error (the ERR of the error), wrapped together with the
// call stack at the point of wrapping. Its text is the underlying error's
// text, or empty text when there is none. NewErrorContext (context_fields.h)
// turns it into the "suggest", "focus" and "detail" fields of log records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/base/error.h"

namespace rowcast::logger {

// How urgently an error needs the operator's attention; 0 means unset and
// only values above 0 are written into records.
using Focus = std::int64_t;
inline constexpr Focus FocusNotice = 1;

// Payload carried by a rowcast::Error that is a LogError; ERR is the Error's cause().
struct LogError {
  std::string Suggest;
  Focus focus = 0;
};

// A LogError with `suggest`, focus FocusNotice and, when `err` is given, ERR =
// `err` with the caller's call stack. Never fails, even without `err`.
Error NewErrorFocusNotice(std::string suggest, std::optional<Error> err);

}  // namespace rowcast::logger
