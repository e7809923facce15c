// Bytes as lower-case hex, two digits a byte ("s1" -> "7331"), for tests
// that write the expected hex themselves: metadata values, encoded messages.
//
// Header-only: tests that link nothing else of the support library use it.
#pragma once

#include <string>
#include <string_view>

namespace rowcast::testing {

inline std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace rowcast::testing
