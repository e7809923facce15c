// Shortest float text: the fewest digits that read back as the same value,
// in plain notation or, for magnitudes outside a style's plain range, with an
// exponent. The JSON writer and the log text forms differ only in that range
// and in how the exponent is written, so they share this one formatter.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

namespace rowcast {

struct FloatStyle {
  // Magnitudes in [plain_from, plain_below) are written plainly ("0.0001",
  // "123456"); others, except zero, with an exponent.
  double plain_from;
  double plain_below;
  // "1e-7" rather than to_chars's "1e-07"; positive exponents keep their digits.
  bool short_negative_exponent;
};

// JSON numbers: plain from 1e-6 to below 1e21, "1e-7", "1e+21".
inline constexpr FloatStyle kJsonFloat{1e-6, 1e21, true};
// The default text of a value in a log record: plain from 1e-4 to below 1e21, "1e-05".
inline constexpr FloatStyle kValueTextFloat{1e-4, 1e21, false};
// A number attribute of a text log record: plain from 1e-4 to below 1e6, "1e+06".
inline constexpr FloatStyle kAttributeFloat{1e-4, 1e6, false};

// Appends `v` in `style`; NaN and infinities as "NaN", "+Inf" and "-Inf"
// (callers that cannot write those check first).
void AppendShortestFloat(std::string& out, double v, const FloatStyle& style);
// float32 with its own shortest digits; the range compares in float32.
void AppendShortestFloat(std::string& out, float v, const FloatStyle& style);

// The same digits never with an exponent, however large or small the value
// ("100000000000000000000000" for 1e23, "0.0000001" for 1e-7).
void AppendPlainShortestFloat(std::string& out, double v);
void AppendPlainShortestFloat(std::string& out, float v);

}  // namespace rowcast
