/*
 * Decides whether a text can stand bare in a key=value record and, when it cannot, writes it
 * between quotation marks with escapes. The decision and the escaping decode the text the same way
 * and share one printability test. Results are appended to the caller's string, and no state is
 * kept between calls.
 */
#include "sdk/logger/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "sdk/base/float_text.h"
#include "sdk/base/utf8.h"

namespace rowcast::logger {
namespace {

constexpr char kHex[] = "0123456789abcdef";
struct Range {
  char32_t lo, hi;
};

// Non-ASCII code points that are not printable: C1 controls, spaces other
// than U+0020, separators, format characters, private use. Sorted.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE, U+xxFFFF
  for (const Range& range : kNotPrintable) {
    // Relies on the table being sorted: a code point below a range lies in the gap before it.
    // U+00A1 is past 0x00A0 and below 0x00AD, so it is printable.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // Highest digit first, keeping leading zeros: 0x0b with two digits shifts by 4, then by 0, and
  // gives 0b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintable(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Printable ASCII other than the quotation mark and the backslash: written as it is.
bool IsPlainAscii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

bool NeedsQuoting(std::string_view text) {
  // Written bare, an empty value would leave nothing after the equals sign.
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // A backslash alone does not need quotes; DEL is a control character.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    // The size must be tested before it is used as the step, since a size of 0 would never advance
    // the loop.
    if (r.size == 0 || !IsPrintable(r.code)) return true;
    i += r.size;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Bytes of a multi-byte sequence fail this test whether char is signed or not, so they reach
    // the decoder.
    if (IsPlainAscii(text[i])) {
      // Runs of plain ASCII, most of a record, are copied in one piece.
      std::size_t end = i + 1;
      while (end < text.size() && IsPlainAscii(text[end])) ++end;
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    if (r.size == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      // Skips just the one bad byte, so valid text right after it is still decoded.
      ++i;
      continue;
    }
    AppendEscapedRune(out, r.code, text.substr(i, r.size));
    i += r.size;
  }
  out += '"';
}

void AppendTextString(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) AppendQuoted(out, text);
  else out += text;
}

void AppendNumberText(std::string& out, double v) { AppendShortestFloat(out, v, kAttributeFloat); }
void AppendNumberText(std::string& out, float v) { AppendShortestFloat(out, v, kAttributeFloat); }

}  // namespace rowcast::logger
