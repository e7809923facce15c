// Text to number, with the grammar and the error texts that the platform's
// peers know from Go's strconv package.
//
// ParseFloat accepts exactly: an optional sign, decimal digits with an
// optional fraction and an optional exponent ("1", "-1.5", ".5", "1.", "1e-3");
// hexadecimal floating notation with a binary exponent ("0x1.8p3"); "Inf" and
// "Infinity" with an optional sign and "NaN", in any letter case. The result
// is the nearest double; a value too small for a double gives zero. Blanks,
// underscores and magnitudes beyond the double range fail:
//     strconv.ParseFloat: parsing "abc": invalid syntax
//     strconv.ParseFloat: parsing "1e400": value out of range
//
// FloatSyntax::kDecimal narrows this to the decimal form alone, as a
// database writes its number columns: "0x1p3", "Inf" and "NaN" fail there.
//
// ParseInt accepts an optional "+" or "-" followed by decimal digits, within
// the 64-bit signed range:
//     strconv.ParseInt: parsing "3.5": invalid syntax
//     strconv.ParseInt: parsing "9223372036854775808": value out of range
// ParseUint accepts decimal digits alone, within the 64-bit unsigned range.
//
// These are the system's only number parsers: configuration values, tag
// conversion, column typing and the database clients' text values all read
// numbers here.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace rowcast::numberx {

enum class FloatSyntax { kGo, kDecimal };

Result<double> ParseFloat(std::string_view text, FloatSyntax syntax = FloatSyntax::kGo);
Result<std::int64_t> ParseInt(std::string_view text);
Result<std::uint64_t> ParseUint(std::string_view text);

// `text` in double quotes with Go's escapes (\", \\, \n, \x00, \u00a0, ...),
// as the parse errors show their input.
std::string Quote(std::string_view text);

}  // namespace rowcast::numberx
