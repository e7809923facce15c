// Text forms of key=value records: when a key or value is written bare and
// how it is quoted, and the default text form of numbers.
//
// A text is written bare unless it is empty or contains a space, "=", a
// quotation mark, a control character (DEL included), a non-printing
// character or invalid UTF-8; then it is written as a double-quoted string
// with backslash escapes (\n, \t, \x1b, \x7f, \u00a0, \U0001f600 ...,
// invalid bytes as \xff). Printable non-ASCII text, Chinese included, stays
// as it is. Non-printing means: control and format characters, spaces other
// than U+0020, line and paragraph separators, private-use code points and
// noncharacters (code points unassigned in Unicode are taken as printable).
//
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rowcast::logger {

// Appends `text` bare or quoted, as described above.
void AppendTextString(std::string& out, std::string_view text);
bool NeedsQuoting(std::string_view text);
// Appends `text` double-quoted with backslash escapes.
void AppendQuoted(std::string& out, std::string_view text);

// The default text form of a number: the shortest text that reads back as the
// same value, with an exponent when the decimal exponent is below -4 or 6 and
// above ("1.5", "100000", "1e+06", "1.25e-05"), "+Inf", "-Inf", "NaN".
void AppendNumberText(std::string& out, double v);
void AppendNumberText(std::string& out, float v);

}  // namespace rowcast::logger
