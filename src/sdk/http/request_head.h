// RequestHead: finds where the head of an HTTP/1.1 request ends in the bytes
// received so far, and tells as soon as it grows past its bounds, so that a
// client never makes the server keep more than the bounds of its head.
//
// A line ends with "\n" (the "\r" before it counts towards the line); the
// head ends with the first empty line after the request line. Bytes are fed
// as they arrive; what was scanned is not scanned again.
#pragma once

#include <cstddef>
#include <string_view>

namespace rowcast::http {

struct HeadLimits {
  std::size_t max_line = 8 << 10;   // the request line and each header line, "\r\n" included
  std::size_t max_headers = 100;    // header lines of one request
  std::size_t max_head = 64 << 10;  // the whole head, from the request line to the empty line
};

class RequestHead {
 public:
  enum class Verdict {
    kIncomplete,     // no empty line yet, everything within the bounds
    kComplete,       // head_size() bytes hold the whole head
    kUriTooLong,     // the request line passed max_line: answer 414
    kHeadTooLarge,   // a header line, the header count or the head passed its bound: answer 431
  };

  explicit RequestHead(HeadLimits limits = {}) : limits_(limits) {}

  // Scans `received` (all the bytes of this request so far: earlier ones
  // again, then the new ones) from where the last call stopped.
  Verdict Scan(std::string_view received);

  // The length of the whole head. REQUIRES: Scan gave kComplete.
  std::size_t head_size() const { return scanned_; }
  // Starts over for the next request on the connection.
  void Reset() { *this = RequestHead(limits_); }

 private:
  Verdict EndOfLine(std::string_view line);

  HeadLimits limits_;
  std::size_t scanned_ = 0;     // bytes looked at
  std::size_t line_start_ = 0;  // where the line being read starts
  std::size_t headers_ = 0;     // header lines seen
  bool in_request_line_ = true;
  bool complete_ = false;
};

}  // namespace rowcast::http
