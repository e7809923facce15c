/*
 * Formats a float with to_chars, choosing plain or exponent notation from the style's range.
 */
#include "sdk/base/float_text.h"

#include <charconv>
#include <cmath>

namespace rowcast {
namespace {

template <class F>
void AppendShortest(std::string& out, F v, const FloatStyle& style) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const F a = std::fabs(v);
  // The bounds are cast to F so that 1e-4f, slightly below the double 1e-4, still counts as inside
  // a range starting there.
  const bool exponent = a != 0 && (a < static_cast<F>(style.plain_from) || a >= static_cast<F>(style.plain_below));
  char buf[64];
  auto res = exponent ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // to_chars writes at least two exponent digits: "1e-07" becomes "1e-7", while "1e-10" has no
  // zero to drop.
  if (exponent && style.short_negative_exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' &&
      buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

void AppendShortestFloat(std::string& out, double v, const FloatStyle& style) { AppendShortest(out, v, style); }
void AppendShortestFloat(std::string& out, float v, const FloatStyle& style) { AppendShortest(out, v, style); }

}  // namespace rowcast
