// Number coercion: converts a value of any kind into the kind that a field
// type names — a double, a text, a 64-bit integer, or a truth value as the
// integer 1 or 0.
//
// Recognised input kinds: signed and unsigned integers of 8, 16, 32 and 64
// bits, float32, float64, text and truth value. Every other kind (null, byte
// list, list, map, time, and a reference except in GetValueByType) fails with
// the conversion's "unknown kind" message.
//
//  kind          GetFloat          GetInt               GetString             GetBool
//  text          ParseFloat        ParseInt             unchanged             "true"→1, "false"→0, else ParseFloat ≠ 0
//  signed int    nearest double    value                base-10 digits        ≠ 0
//  uint8/16/32   exact double      value                base-10 digits        ≠ 0
//  uint64        nearest double    same bits as int64   base-10 digits        ≠ 0
//  float32       exact double      truncated            shortest plain text   ≠ 0 (NaN → 1)
//  float64       value             truncated            shortest plain text   ≠ 0 (NaN → 1)
//  bool          1.0 / 0.0         1 / 0                "1" / "0"             1 / 0
//
// "Shortest plain text" has no exponent ("0.0000001", "1000000000000000000000")
// and reads back as the same float32 or double; NaN and infinities are written
// "NaN", "+Inf", "-Inf". GetInt of NaN or of a float whose truncation lies
// outside the 64-bit range gives INT64_MIN.
//
// Errors are plain messages (nothing is wrapped). Pure functions; callable
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/value.h"

namespace rowcast::numberx {

// The name of a field type. Any text is accepted; only the four names below
// are recognised, letter case included.
class FieldType {
 public:
  FieldType() = default;
  FieldType(std::string_view name) : name_(name) {}
  FieldType(const char* name) : name_(name) {}

  // The name for "float", "string", "boolean" and "integer"; "UNKNOWN" otherwise.
  std::string_view String() const;
  const std::string& name() const { return name_; }

  bool operator==(const FieldType&) const = default;

 private:
  std::string name_;
};

inline constexpr std::string_view FieldTypeFloat = "float";      // → double
inline constexpr std::string_view FieldTypeString = "string";    // → text
inline constexpr std::string_view FieldTypeBoolean = "boolean";  // → integer 1 or 0
inline constexpr std::string_view FieldTypeInteger = "integer";  // → 64-bit integer

// Messages of the failures.
inline constexpr std::string_view kNotNumberKind =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";
inline constexpr std::string_view kFloatUnknownKind = "不能转浮点数,数据类型未知或错误";
inline constexpr std::string_view kIntUnknownKind = "不能转整型,数据类型未知或错误";
inline constexpr std::string_view kStringUnknownKind = "不能转字符串,数据类型未知或错误";
inline constexpr std::string_view kBoolUnknownKind = "不能转布尔类型,数据类型未知或错误";

// Converts `v` to the kind that `valueType` names: "float" → double (GetFloat),
// "string" → text (GetString), "boolean" → int64 1 or 0 (GetBool), "integer" →
// int64 (GetInt). Any other name, the empty one included, keeps a text
// unchanged and turns every number and truth value into a double; other kinds
// fail with kNotNumberKind. A reference is followed one level first.
Result<rowcast::Value> GetValueByType(std::string_view valueType, const rowcast::Value& v);

Result<double> GetFloat(const rowcast::Value& v);
Result<std::int64_t> GetInt(const rowcast::Value& v);
Result<std::string> GetString(const rowcast::Value& v);
Result<std::int64_t> GetBool(const rowcast::Value& v);

}  // namespace rowcast::numberx
