#include "sdk/http/request_head.h"

namespace rowcast::http {

RequestHead::Verdict RequestHead::Scan(std::string_view received) {
  if (complete_) return Verdict::kComplete;
  while (scanned_ < received.size()) {
    const std::size_t newline = received.find('\n', scanned_);
    const std::size_t end = newline == std::string_view::npos ? received.size() : newline + 1;
    scanned_ = end;
    if (newline == std::string_view::npos) break;
    if (Verdict v = EndOfLine(received.substr(line_start_, end - line_start_)); v != Verdict::kIncomplete) return v;
    line_start_ = end;
  }
  // A line still open counts against its bound before its end arrives.
  const std::size_t open_line = scanned_ - line_start_;
  if (open_line > limits_.max_line) return in_request_line_ ? Verdict::kUriTooLong : Verdict::kHeadTooLarge;
  if (scanned_ > limits_.max_head) return Verdict::kHeadTooLarge;
  return Verdict::kIncomplete;
}

RequestHead::Verdict RequestHead::EndOfLine(std::string_view line) {
  if (line.size() > limits_.max_line) return in_request_line_ ? Verdict::kUriTooLong : Verdict::kHeadTooLarge;
  if (in_request_line_) {
    in_request_line_ = false;
    return Verdict::kIncomplete;
  }
  if (line == "\n" || line == "\r\n") {
    complete_ = true;
    return scanned_ > limits_.max_head ? Verdict::kHeadTooLarge : Verdict::kComplete;
  }
  if (++headers_ > limits_.max_headers) return Verdict::kHeadTooLarge;
  if (scanned_ > limits_.max_head) return Verdict::kHeadTooLarge;
  return Verdict::kIncomplete;
}

}  // namespace rowcast::http
