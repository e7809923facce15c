#include "sqldriver/utils/typing.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace rowcast::utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error SyntaxError(std::string_view func, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing \"{}\": invalid syntax", func, text));
}

Error RangeError(std::string_view func, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing \"{}\": value out of range", func, text));
}

Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(SyntaxError("ParseInt", text));
  for (char c : digits) {
    if (!IsDigit(c)) return Fail(SyntaxError("ParseInt", text));
  }
  // Parse the magnitude unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return Fail(RangeError("ParseInt", text));
  if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Sign, digits with an optional fraction (at least one digit), an optional
// exponent with its own sign and digits.
bool IsDecimalFloat(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == t.size();
}

// True when the decimal `t` (as IsDecimalFloat accepts it) is at least 1 in
// magnitude: its leading digit's power of ten plus its exponent is not negative.
// from_chars reports overflow and underflow alike, and this tells them apart.
bool MagnitudeAtLeastOne(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;  // zero
  const std::int64_t power = first < point ? static_cast<std::int64_t>(point - first - 1)
                                           : -static_cast<std::int64_t>(first - point);
  if (e == std::string_view::npos) return power >= 0;
  std::string_view exponent = t.substr(e + 1);
  const bool negative = exponent.starts_with('-');
  if (negative || exponent.starts_with('+')) exponent.remove_prefix(1);
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), magnitude);
  if (ec == std::errc::result_out_of_range) return !negative;  // an exponent that large decides alone
  return negative ? power >= magnitude : power >= -magnitude;
}

Result<double> ParseFloat(std::string_view text) {
  if (!IsDecimalFloat(text)) return Fail(SyntaxError("ParseFloat", text));
  // from_chars ignores the locale (a library's setlocale cannot make "12.5"
  // read as 12) but takes no leading '+'.
  std::string_view number = text.starts_with('+') ? text.substr(1) : text;
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (end != number.data() + number.size()) return Fail(SyntaxError("ParseFloat", text));
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; only overflow fails.
    if (MagnitudeAtLeastOne(number)) return Fail(RangeError("ParseFloat", text));
    return number.starts_with('-') ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return Fail(SyntaxError("ParseFloat", text));
  return v;
}

}  // namespace

rowcast::Value Intface2TypeValue(rowcast::Value value) {
  using K = rowcast::Value::Kind;
  switch (value.kind()) {
    case K::kInt8: return static_cast<std::int64_t>(*value.get_if<std::int8_t>());
    case K::kInt16: return static_cast<std::int64_t>(*value.get_if<std::int16_t>());
    case K::kInt32: return static_cast<std::int64_t>(*value.get_if<std::int32_t>());
    case K::kUint8: return static_cast<std::uint64_t>(*value.get_if<std::uint8_t>());
    case K::kUint16: return static_cast<std::uint64_t>(*value.get_if<std::uint16_t>());
    case K::kUint32: return static_cast<std::uint64_t>(*value.get_if<std::uint32_t>());
    case K::kFloat32: return static_cast<double>(*value.get_if<float>());
    case K::kBytes: {
      const Bytes& bytes = *value.get_if<Bytes>();
      return std::string(bytes.begin(), bytes.end());
    }
    default: return value;  // int64, uint64, double and text already are; the rest stays
  }
}

ColumnTyping TypingOf(std::string_view name) {
  if (name == "INT" || name == "BIGINT" || name == "TINYINT") return ColumnTyping::kInt;
  if (name == "FLOAT" || name == "DOUBLE" || name == "DECIMAL") return ColumnTyping::kFloat;
  return ColumnTyping::kKeep;
}

Result<rowcast::Value> TypeValue(rowcast::Value normalised, ColumnTyping typing) {
  const std::string* text = normalised.get_if<std::string>();
  if (text == nullptr || typing == ColumnTyping::kKeep) return normalised;
  if (typing == ColumnTyping::kInt) {
    Result<std::int64_t> v = ParseInt(*text);
    if (!v) return Fail(v.error());
    return rowcast::Value(*v);
  }
  Result<double> v = ParseFloat(*text);
  if (!v) return Fail(v.error());
  return rowcast::Value(*v);
}

RowLayout::RowLayout(const std::vector<sql::Column>& columns) {
  typings_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    typings_.push_back(TypingOf(columns[i].type));
    by_name_[columns[i].name].push_back(i);
  }
}

std::span<const std::size_t> RowLayout::ColumnsNamed(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return {};
  return it->second;
}

}  // namespace rowcast::utils
