/*
 * Attaches the advice last, so the outermost error carries the payload and the stack stays with
 * its cause.
 */
#include "sdk/logger/log_error.h"

namespace rowcast::logger {

Error NewErrorFocusNotice(std::string suggest, std::optional<Error> err) {
  LogError payload{std::move(suggest), FocusNotice};
  if (!err) return Error("").WithPayload(std::move(payload));
  Error cause = err->WithStack();
  return Error::Wrap(err->text(), std::move(cause)).WithPayload(std::move(payload));
}

}  // namespace rowcast::logger
