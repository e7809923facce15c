#include "sdk/numberx/parse.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>

#include "sdk/base/ascii.h"
#include "sdk/base/utf8.h"

namespace rowcast::numberx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

Error SyntaxError(std::string_view fn, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(text)));
}

Error RangeError(std::string_view fn, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, Quote(text)));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "inf", "infinity" (with optional sign) and "nan" (without), any letter case.
std::optional<double> Special(std::string_view s) {
  bool negative = false;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  } else if (ascii::EqualFold(rest, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (ascii::EqualFold(rest, "inf") || ascii::EqualFold(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// A checked floating literal: the mantissa digits (with the point) and the
// exponent, plus the power of the base of its leading digit, which tells an
// overflow from an underflow when the value does not fit a double.
struct Literal {
  bool negative = false;
  bool hex = false;
  std::string_view mantissa;  // digits and at most one '.'
  std::string_view exponent;  // after 'e' or 'p', with its sign; may be empty for decimal
  long long magnitude = 0;    // power (of 10, or of 2 for hex) of the leading non-zero digit
  bool zero = true;           // every mantissa digit is 0
};

// Reads digits with at most one point; returns the number of characters used.
std::size_t ScanMantissa(std::string_view s, bool hex, Literal& lit, bool& saw_digit) {
  std::size_t i = 0;
  bool point = false;
  long long digits_before_point = 0;
  long long first_nonzero = -1;  // index among all digits
  long long digit_index = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (point) break;
      point = true;
      continue;
    }
    if (!(hex ? IsHexDigit(c) : IsDigit(c))) break;
    saw_digit = true;
    if (c != '0' && first_nonzero < 0) first_nonzero = digit_index;
    if (!point) ++digits_before_point;
    ++digit_index;
  }
  if (first_nonzero >= 0) {
    lit.zero = false;
    long long power = digits_before_point - first_nonzero - 1;
    lit.magnitude = hex ? power * 4 : power;
  }
  return i;
}

// Reads an exponent's optional sign and digits (at least one); 0 when malformed.
std::size_t ScanExponent(std::string_view s, long long& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::size_t start = i;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (value < 1'000'000'000) value = value * 10 + (s[i] - '0');  // saturates, as any such value is out of range
  }
  if (i == start) return 0;
  if (negative) value = -value;
  return i;
}

std::optional<Literal> ScanLiteral(std::string_view s, FloatSyntax syntax) {
  Literal lit;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    lit.negative = s[i] == '-';
    ++i;
  }
  if (syntax == FloatSyntax::kGo && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    lit.hex = true;
    i += 2;
  }
  bool saw_digit = false;
  std::size_t n = ScanMantissa(s.substr(i), lit.hex, lit, saw_digit);
  if (!saw_digit) return std::nullopt;
  lit.mantissa = s.substr(i, n);
  i += n;
  long long exp = 0;
  if (i < s.size() && (lit.hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
    std::size_t m = ScanExponent(s.substr(i + 1), exp);
    if (m == 0) return std::nullopt;
    lit.exponent = s.substr(i + 1, m);
    i += 1 + m;
  } else if (lit.hex) {
    return std::nullopt;  // hexadecimal notation needs its binary exponent
  }
  if (i != s.size()) return std::nullopt;
  lit.magnitude += exp;
  return lit;
}

// A plain decimal ("12.5", "-3", ".5e2"), read as it stands; nullopt for
// anything else, which the full scan then reads or refuses. Nearly every
// text is one, and this way costs no copy.
std::optional<double> PlainDecimal(std::string_view text) {
  std::string_view body = text.starts_with('+') ? text.substr(1) : text;
  const std::size_t first = body.starts_with('-') && text[0] != '+' ? 1 : 0;
  if (first >= body.size() || !(IsDigit(body[first]) || body[first] == '.')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a valid sequence of a printable character, escape the rest.
    const utf8::Rune r = utf8::Decode(text, i);
    if (r.size == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    const std::uint32_t cp = r.code;
    const std::size_t n = r.size;
    bool printable = !(cp <= 0xA0 || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
                       (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) ||
                       cp == 0x3000 || cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) ||
                       (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF);
    if (printable) {
      out.append(text.substr(i, n));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += n;
  }
  out += '"';
  return out;
}


Result<double> ParseFloat(std::string_view text, FloatSyntax syntax) {
  if (std::optional<double> plain = PlainDecimal(text)) return *plain;
  if (syntax == FloatSyntax::kGo) {
    if (auto special = Special(text)) return *special;
  }
  std::optional<Literal> lit = ScanLiteral(text, syntax);
  if (!lit) return Fail(SyntaxError("ParseFloat", text));

  // from_chars takes neither "+" nor "0x": hand it the sign and the digits.
  std::string digits;
  digits.reserve(text.size());
  if (lit->negative) digits += '-';
  digits += lit->mantissa;
  if (!lit->exponent.empty()) {
    digits += lit->hex ? 'p' : 'e';
    digits += lit->exponent;
  }
  double value = 0;
  auto format = lit->hex ? std::chars_format::hex : std::chars_format::general;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
  if (res.ec == std::errc::result_out_of_range) {
    if (lit->magnitude >= 0) return Fail(RangeError("ParseFloat", text));
    return lit->negative ? -0.0 : 0.0;  // too small for a double: zero, as peers read it
  }
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return Fail(SyntaxError("ParseFloat", text));
  }
  return value;
}

Result<std::int64_t> ParseInt(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return Fail(SyntaxError("ParseInt", text));
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (!IsDigit(c)) return Fail(SyntaxError("ParseInt", text));
    auto d = static_cast<std::uint64_t>(c - '0');
    // As in Go, an overflow is reported as soon as the digits read so far exceed the range.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return Fail(RangeError("ParseInt", text));
    n = n * 10 + d;
  }
  if (negative) {
    if (n > kMaxMagnitude) return Fail(RangeError("ParseInt", text));
    return static_cast<std::int64_t>(0 - n);
  }
  if (n >= kMaxMagnitude) return Fail(RangeError("ParseInt", text));
  return static_cast<std::int64_t>(n);
}

Result<std::uint64_t> ParseUint(std::string_view text) {
  if (text.empty()) return Fail(SyntaxError("ParseUint", text));
  std::uint64_t n = 0;
  for (char c : text) {
    if (!IsDigit(c)) return Fail(SyntaxError("ParseUint", text));
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return Fail(RangeError("ParseUint", text));
    n = n * 10 + d;
  }
  return n;
}

}  // namespace rowcast::numberx
