// UTF-8 decoding, one code point at a time, as every text path of the
// system reads it: overlong forms, surrogates and code points beyond
// U+10FFFF are invalid.
//
// Pure inline functions (they sit on the hot path of JSON output); callable
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rowcast::utf8 {

// One decoded code point and the bytes it took; size 0 marks an invalid
// sequence (the caller decides whether to skip one byte or replace it).
struct Rune {
  char32_t code;
  std::size_t size;
};

// Decodes the sequence that starts at text[i]. REQUIRES: i < text.size().
inline Rune Decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return {0, 0};
  if (i + n > text.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return {0, 0};
  if (cp >= 0xD800 && cp <= 0xDFFF) return {0, 0};
  return {cp, n};
}

// Whether all of `text` is valid UTF-8.
inline bool Valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Decode(text, i).size;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace rowcast::utf8
