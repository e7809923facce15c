/*
 * Converts a stored value of varying kind into a double, a 64-bit integer, a text or a 1-or-0
 * integer. Each getter visits the variant inside the value and picks its branch at compile time
 * from the traits below, so text goes through the parsers while numbers are cast or formatted
 * directly. GetValueByType sits on top: it follows a reference, picks a getter by type name and
 * wraps the result back into a value. Failures come back as results carrying a message, and there
 * is no mutable shared state.
 */
#include "sdk/numberx/numberx.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <type_traits>

#include "sdk/base/float_text.h"
#include "sdk/numberx/parse.h"

namespace rowcast::numberx {
namespace {

template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string>;
template <class T>
constexpr bool kIsBool = std::is_same_v<T, bool>;
// std::is_integral_v holds for bool too; excluding it keeps the traits disjoint, so the order of
// the branches that test them does not matter.
template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !kIsBool<T>;
template <class T>
constexpr bool kIsFloat = std::is_same_v<T, float> || std::is_same_v<T, double>;

// "转换值 %s 到 %s 错误,%s": the parser's error is quoted into a plain message, not wrapped.
std::unexpected<Error> ConversionFailure(std::string_view text, std::string_view type, const Error& cause) {
  return Fail(fmt::format("转换值 {} 到 {} 错误,{}", text, FieldType(type).String(), cause.text()));
}

// "转换值 %s 解析浮点到 %s 错误,%s": a text that is neither "true" nor "false" nor a number.
std::unexpected<Error> BoolParseFailure(std::string_view text, const Error& cause) {
  return Fail(fmt::format("转换值 {} 解析浮点到 {} 错误,{}", text, FieldType(FieldTypeBoolean).String(), cause.text()));
}

// Shortest round-trip digits, never an exponent.
template <class F>
std::string PlainShortest(F v) {
  std::string out;
  AppendPlainShortestFloat(out, v);
  return out;
}

template <class I>
std::string Digits(I v) {
  // The longest outputs, "-9223372036854775808" and "18446744073709551615", take 20 characters, so
  // to_chars cannot run out of room and its error code needs no check. It writes no terminator,
  // hence the pointer range.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Truncation toward zero; NaN and values beyond the 64-bit range give INT64_MIN.
std::int64_t Truncate(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // Casting an unrepresentable double to an integer is undefined, so the range is tested first.
  // The bounds differ because -2^63 fits an int64 and 2^63 does not: -9223372036854775808.0
  // reaches the cast, 9223372036854775808.0 does not.
  if (std::isnan(v) || v >= kTwo63 || v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

template <class T>
Result<rowcast::Value> AsValue(Result<T> r) {
  if (!r) return Fail(std::move(r.error()));
  return rowcast::Value(std::move(*r));
}

const rowcast::Value& Dereference(const rowcast::Value& v) {
  // Static because the function returns a reference, which would dangle on a local. A reference
  // without a target thus reads as null and fails in the getters as an unknown kind.
  static const rowcast::Value kNull;
  if (const Ref* ref = v.get_if<Ref>()) return ref->target ? *ref->target : kNull;
  return v;
}

}  // namespace

std::string_view FieldType::String() const {
  for (std::string_view known : {FieldTypeFloat, FieldTypeString, FieldTypeBoolean, FieldTypeInteger}) {
    // Returns the constant, not name_, so the view stays valid after this FieldType is destroyed.
    if (name_ == known) return known;
  }
  return "UNKNOWN";
}

Result<double> GetFloat(const rowcast::Value& v) {
  return std::visit(
      [](const auto& x) -> Result<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsText<T>) {
          Result<double> parsed = ParseFloat(x);
          if (!parsed) return ConversionFailure(x, FieldTypeFloat, parsed.error());
          return parsed;
        } else if constexpr (kIsBool<T>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (kIsInteger<T> || kIsFloat<T>) {
          // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
          return static_cast<double>(x);
        } else {
          return Fail(std::string(kFloatUnknownKind));
        }
      },
      v.storage());
}

Result<std::int64_t> GetInt(const rowcast::Value& v) {
  return std::visit(
      [](const auto& x) -> Result<std::int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsText<T>) {
          // ParseInt takes a sign and digits only, so the text "12.5" fails here although the
          // double 12.5 gives 12.
          Result<std::int64_t> parsed = ParseInt(x);
          if (!parsed) return ConversionFailure(x, FieldTypeInteger, parsed.error());
          return parsed;
        } else if constexpr (kIsBool<T>) {
          return x ? 1 : 0;
        } else if constexpr (kIsInteger<T>) {
          // uint64 values of 2^63 and above come out negative: the same 64 bits.
          return static_cast<std::int64_t>(x);
        } else if constexpr (kIsFloat<T>) {
          return Truncate(static_cast<double>(x));
        } else {
          return Fail(std::string(kIntUnknownKind));
        }
      },
      v.storage());
}

Result<std::string> GetString(const rowcast::Value& v) {
  return std::visit(
      [](const auto& x) -> Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsText<T>) {
          return x;
        } else if constexpr (kIsBool<T>) {
          return std::string(x ? "1" : "0");
        } else if constexpr (kIsInteger<T>) {
          return Digits(x);
        } else if constexpr (kIsFloat<T>) {
          // Formats in the value's own width: a float32 of 0.1 gives "0.1", where widening it to
          // double first would give "0.10000000149011612".
          return PlainShortest(x);
        } else {
          return Fail(std::string(kStringUnknownKind));
        }
      },
      v.storage());
}

Result<std::int64_t> GetBool(const rowcast::Value& v) {
  return std::visit(
      [](const auto& x) -> Result<std::int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsText<T>) {
          // Both words are matched before parsing because ParseFloat refuses them. Case matters:
          // "TRUE" fails, while "0.0" gives 0 and "-2" gives 1.
          if (x == "true") return 1;
          if (x == "false") return 0;
          Result<double> parsed = ParseFloat(x);
          if (!parsed) return BoolParseFailure(x, parsed.error());
          return *parsed != 0 ? 1 : 0;  // NaN is not zero
        } else if constexpr (kIsBool<T>) {
          return x ? 1 : 0;
        } else if constexpr (kIsInteger<T> || kIsFloat<T>) {
          return x != 0 ? 1 : 0;
        } else {
          return Fail(std::string(kBoolUnknownKind));
        }
      },
      v.storage());
}

Result<rowcast::Value> GetValueByType(std::string_view valueType, const rowcast::Value& value) {
  // May refer into the caller's value; the results below own their data, so nothing returned
  // depends on it.
  const rowcast::Value& v = Dereference(value);
  if (valueType == FieldTypeFloat) return AsValue(GetFloat(v));
  if (valueType == FieldTypeString) return AsValue(GetString(v));
  if (valueType == FieldTypeBoolean) return AsValue(GetBool(v));
  if (valueType == FieldTypeInteger) return AsValue(GetInt(v));

  // No type named: text stays text, numbers and truth values become doubles.
  if (v.is_string()) return v;
  // Text has already returned, so the last branch is met at run time by kinds such as null, lists
  // or a second level of reference.
  return std::visit(
      [](const auto& x) -> Result<rowcast::Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsBool<T>) {
          return rowcast::Value(x ? 1.0 : 0.0);
        } else if constexpr (kIsInteger<T> || kIsFloat<T>) {
          return rowcast::Value(static_cast<double>(x));
        } else {
          return Fail(std::string(kNotNumberKind));
        }
      },
      v.storage());
}

}  // namespace rowcast::numberx
