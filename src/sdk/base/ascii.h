// ASCII case folding: settings keys, JSON keys, metadata keys and number
// words compare without regard to the case of the letters A-Z only; other
// bytes, UTF-8 included, are compared as they are.
//
// Pure inline functions; callable from any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace rowcast::ascii {

inline char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ToLower(c); });
  return out;
}

inline std::string ToUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ToUpper(c); });
  return out;
}

// Whether `a` and `b` are equal once A-Z are folded to a-z.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLower(x) == ToLower(y); });
}

}  // namespace rowcast::ascii
