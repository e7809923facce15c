/*
 * Joins topic parts in two passes, first measuring and then copying, so the text is allocated at
 * most once; splitting scans for separators.
 */
#include "sdk/mq/topic.h"

#include <cstring>

namespace rowcast::mq {
namespace {

std::size_t JoinedSize(std::span<const std::string> parts) {
  // The empty case is separate because size() - 1 would wrap around. Parts "a" and "bc" give 1 + 3
  // = 4.
  std::size_t size = parts.empty() ? 0 : parts.size() - 1;
  for (const std::string& p : parts) size += p.size();
  return size;
}

// Writes the joined text to `out`, which has room for JoinedSize(parts) chars.
void JoinInto(std::span<const std::string> parts, char sep, char* out) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) *out++ = sep;
    std::memcpy(out, parts[i].data(), parts[i].size());
    out += parts[i].size();
  }
}

}  // namespace

std::string JoinTopic(std::span<const std::string> parts, char sep) {
  std::string out(JoinedSize(parts), '\0');
  JoinInto(parts, sep, out.data());
  return out;
}

std::vector<std::string> SplitTopic(std::string_view topic, char sep, int n) {
  std::vector<std::string> pieces;
  if (n == 0) return pieces;
  std::size_t start = 0;
  // Stops one piece short of n, as the rest is added after the loop: "a/b/c" with n = 2 gives "a"
  // and "b/c".
  while (n < 0 || pieces.size() + 1 < static_cast<std::size_t>(n)) {
    std::size_t at = topic.find(sep, start);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(topic.substr(start, at - start));
    start = at + 1;
  }
  pieces.emplace_back(topic.substr(start));
  return pieces;
}

JoinedTopic::JoinedTopic(std::span<const std::string> parts, char sep) : size_(JoinedSize(parts)) {
  char* out = inline_;
  // The NUL needs a place too: 255 characters stay inline, 256 go to the heap.
  if (size_ >= kInlineSize) {
    heap_.resize(size_);
    out = heap_.data();  // std::string keeps the terminating NUL itself
  } else {
    inline_[size_] = '\0';
  }
  JoinInto(parts, sep, out);
  data_ = out;
}

}  // namespace rowcast::mq
