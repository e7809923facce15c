/*
 * Sorts an error by its text first and by its payload last: the phrase groups are tried in a fixed
 * order and the first hit decides the code. The payload's type is local to this file, so the mark
 * can come only from the two makers below.
 */
#include "sdk/api/tcp_suggest.h"

#include <initializer_list>
#include <string_view>

#include "sdk/logger/log_error.h"

namespace rowcast::api {
namespace {

// The payload that marks the two end-of-input errors.
struct EndOfInputMark {};

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

Error EndOfInput() { return Error("EOF").WithPayload(EndOfInputMark{}); }

Error UnexpectedEndOfInput() { return Error("unexpected EOF").WithPayload(EndOfInputMark{}); }

bool IsEndOfInput(const Error& err) {
  // Starts at the error itself and follows its causes, so a marked error is found however deeply
  // it is wrapped.
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->payload<EndOfInputMark>() != nullptr) return true;
  return false;
}

std::pair<int, Error> TcpClientErrSuggest(const Error& err) {
  const std::string_view text = err.text();
  // Matching is by case-sensitive substring, and order matters: a text holding both "timeout" and
  // "connection refused" gives 2, not 3.
  if (ContainsAny(text, {"timeout"})) return {2, logger::NewErrorFocusNotice(kSuggestTimeout, err)};
  if (ContainsAny(text, {"An established connection was aborted by the software in your host machine",
                         "An existing connection was forcibly closed by the remote host",
                         "No connection could be made because the target machine actively refused it",
                         "connection refused"})) {
    return {3, logger::NewErrorFocusNotice(kSuggestRefused, err)};
  }
  if (ContainsAny(text, {"broken pipe", "use of closed network connection", "connection reset by peer"}))
    return {4, logger::NewErrorFocusNotice(kSuggestMaxConnections, err)};
  if (IsEndOfInput(err)) return {5, logger::NewErrorFocusNotice(kSuggestPeerClosed, err)};
  return {1, err};
}

}  // namespace rowcast::api
