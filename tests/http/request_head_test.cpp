// Where a request head ends, and when it passes its bounds, fed in pieces.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/http/request_head.h"

namespace rowcast::http {
namespace {

using Verdict = RequestHead::Verdict;

// Nine bytes for a one-digit i, which the expected size 16 + 3 * 9 + 2 relies on.
std::string Header(int i) { return "X-H" + std::to_string(i) + ": v\r\n"; }

TEST(RequestHead, VerdictsOnWholeAndPartialHeads) {
  const HeadLimits small{.max_line = 32, .max_headers = 3, .max_head = 100};
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // fed one after another
    Verdict verdict;                  // after the last piece
    std::size_t head_size = 0;        // when complete
  };
  // With its newline this is 32 bytes, just within max_line. Three of them after the 16-byte
  // request line make 112, so max_head of 100 is passed while the line and count bounds are kept.
  const std::string line(31, 'a');
  // Line lengths include the line ending: "GET /" with 25 more bytes and CRLF is exactly 32, and
  // one byte more is refused. Sizes count the empty line too, so the first case is 16 + 9 + 2 =
  // 27, and bytes of a body are left out.
  const Case cases[] = {
      {"whole head", {"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}, Verdict::kComplete, 27},
      {"body bytes after the head", {"GET / HTTP/1.1\r\n\r\nbody"}, Verdict::kComplete, 18},
      {"bare newlines", {"GET / HTTP/1.1\nHost: h\n\n"}, Verdict::kComplete, 24},
      {"split across pieces", {"GET / HT", "TP/1.1\r", "\nHost: h\r\n\r", "\n"}, Verdict::kComplete, 27},
      {"no empty line yet", {"GET / HTTP/1.1\r\nHost: h\r\n"}, Verdict::kIncomplete},
      {"request line at the bound", {"GET /" + std::string(25, 'a') + "\r\n"}, Verdict::kIncomplete},
      {"request line past the bound", {"GET /" + std::string(26, 'a') + "\r\n"}, Verdict::kUriTooLong},
      {"open request line past the bound", {"GET /", std::string(40, 'a')}, Verdict::kUriTooLong},
      {"header line past the bound", {"GET / HTTP/1.1\r\nX: " + std::string(40, 'a')}, Verdict::kHeadTooLarge},
      {"headers at the count", {"GET / HTTP/1.1\r\n" + Header(1) + Header(2) + Header(3) + "\r\n"}, Verdict::kComplete,
       16 + 3 * 9 + 2},
      {"headers past the count", {"GET / HTTP/1.1\r\n" + Header(1) + Header(2) + Header(3) + Header(4)},
       Verdict::kHeadTooLarge},
      {"head past its bound", {"GET / HTTP/1.1\r\n", line + "\n", line + "\n", line + "\n"}, Verdict::kHeadTooLarge},
  };
  for (const Case& c : cases) {
    RequestHead head(small);
    std::string received;
    Verdict verdict = Verdict::kIncomplete;
    for (const std::string& piece : c.pieces) {
      received += piece;
      // Scan takes everything received so far, not the new piece alone, and only the verdict after
      // the last piece is compared.
      verdict = head.Scan(received);
    }
    EXPECT_EQ(verdict, c.verdict) << c.what;
    if (c.verdict == Verdict::kComplete) {
      EXPECT_EQ(head.head_size(), c.head_size) << c.what;
    }
  }
}

TEST(RequestHead, ResetStartsTheNextRequest) {
  RequestHead head;
  ASSERT_EQ(head.Scan("GET /a HTTP/1.1\r\n\r\n"), Verdict::kComplete);
  head.Reset();
  // After Reset the buffer begins with the next request. Incomplete here shows that the earlier
  // verdict was not carried over.
  EXPECT_EQ(head.Scan("GET /b HTTP/1.1\r\n"), Verdict::kIncomplete);
  EXPECT_EQ(head.Scan("GET /b HTTP/1.1\r\n\r\n"), Verdict::kComplete);
}

}  // namespace
}  // namespace rowcast::http
