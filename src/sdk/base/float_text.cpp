#include "sdk/base/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace rowcast {
namespace {

// to_chars's fixed form is the shortest text that reads back, which from 2^53
// on means every exact digit of the integer (1152921504606846976); the
// shortest decimal is 1152921504606847000. So the digits come from the
// scientific form, which is shortest in digits, and are laid out plainly here.
template <class F>
void AppendPlain(std::string& out, F v) {
  // From 1e-4 to below 2^53 (2^24 for float) the fixed form finds the same
  // shortest text in one step, and it fits the buffer: most sample values.
  constexpr F kExactFrom = static_cast<F>(std::uint64_t{1} << std::numeric_limits<F>::digits);
  const F a = std::fabs(v);
  if (a < kExactFrom && (a >= static_cast<F>(1e-4) || a == 0)) {
    char fixed[64];
    out.append(fixed, std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed).ptr);
    return;
  }
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') out += *p++;
  const char* e = std::find(p, end, 'e');
  char digits[32];
  std::size_t n = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[n++] = *q;
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  // Digits before the decimal point; zero or less for magnitudes below 1.
  const long point = exponent + 1L;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

template <class F>
bool AppendNonFinite(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

template <class F>
void AppendShortest(std::string& out, F v, const FloatStyle& style) {
  if (AppendNonFinite(out, v)) return;
  const F a = std::fabs(v);
  const bool exponent = a != 0 && (a < static_cast<F>(style.plain_from) || a >= static_cast<F>(style.plain_below));
  if (!exponent) return AppendPlain(out, v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  if (style.short_negative_exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

void AppendShortestFloat(std::string& out, double v, const FloatStyle& style) { AppendShortest(out, v, style); }
void AppendShortestFloat(std::string& out, float v, const FloatStyle& style) { AppendShortest(out, v, style); }

void AppendPlainShortestFloat(std::string& out, double v) {
  if (!AppendNonFinite(out, v)) AppendPlain(out, v);
}
void AppendPlainShortestFloat(std::string& out, float v) {
  if (!AppendNonFinite(out, v)) AppendPlain(out, v);
}

}  // namespace rowcast
