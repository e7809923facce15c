// Topic texts: joining topic parts into a back end's address and splitting a
// received topic back into parts.
//
// Publishing joins parts once per sample, so JoinedTopic builds the text in
// inline storage when it fits and allocates only for long topics.
//
// Pure functions and a stack-only value type; callable from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rowcast::mq {

// The parts joined with `sep`; no parts give the empty text.
std::string JoinTopic(std::span<const std::string> parts, char sep);

// Splits `topic` at `sep` the way the handlers of Consume see it: with n > 0
// into at most n pieces, the last holding the rest unsplit; with n < 0 at
// every separator; with n == 0 into no pieces at all.
std::vector<std::string> SplitTopic(std::string_view topic, char sep, int n);

// The parts joined with `sep` into a NUL-terminated text, kept inline when
// shorter than kInlineSize. Neither copyable nor movable: it may point into
// itself.
class JoinedTopic {
 public:
  static constexpr std::size_t kInlineSize = 256;

  JoinedTopic(std::span<const std::string> parts, char sep);
  JoinedTopic(const JoinedTopic&) = delete;
  JoinedTopic& operator=(const JoinedTopic&) = delete;

  const char* c_str() const { return data_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char inline_[kInlineSize];
  std::string heap_;  // used when the text does not fit inline
  const char* data_ = inline_;
  std::size_t size_ = 0;
};

}  // namespace rowcast::mq
