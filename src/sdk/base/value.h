// Value: the system's "any value" — what a driver samples, what a JSON
// document decodes to, what a log field carries.
//
// A Value is one of: null, bool, a signed or unsigned integer of 8, 16, 32 or
// 64 bits, float32, float64, text, bytes, a point in time, a list, a map from
// text to Value, or a reference to another Value (followed one level by the
// coercions that accept it). Integer widths and float32 are kept exactly as
// given because conversions and JSON output depend on the exact kind.
//
// Values are plain copyable data; a const Value may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rowcast {

class Value;

using List = std::vector<Value>;
// Keys are ordered by byte value, which is the order JSON output needs.
using Map = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<std::uint8_t>;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// A reference to a shared Value; never null when held inside a Value made by
// Value::Ref.
struct Ref {
  std::shared_ptr<const Value> target;
  bool operator==(const Ref& other) const;
};

class Value {
 public:
  // The order of alternatives is the order of Kind.
  using Storage = std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t,
                               std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t,
                               std::uint64_t, float, double, std::string, Bytes, Time, List, Map,
                               Ref>;
  enum class Kind {
    kNull, kBool, kInt8, kInt16, kInt32, kInt64, kUint8, kUint16, kUint32, kUint64,
    kFloat32, kFloat64, kString, kBytes, kTime, kList, kMap, kRef
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(std::int8_t v) : v_(v) {}
  Value(std::int16_t v) : v_(v) {}
  Value(std::int32_t v) : v_(v) {}
  Value(long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(std::uint8_t v) : v_(v) {}
  Value(std::uint16_t v) : v_(v) {}
  Value(std::uint32_t v) : v_(v) {}
  Value(unsigned long v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Time v) : v_(v) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Map v) : v_(std::move(v)) {}

  // A reference to a copy of `target`.
  static Value MakeRef(Value target);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_string() const { return kind() == Kind::kString; }

  // The alternative of type T, or nullptr when the Value holds another kind.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }

  const Storage& storage() const { return v_; }

  bool operator==(const Value& other) const = default;

 private:
  Storage v_;
};

// The Go-style type name of a kind ("int64", "float32", "string", ...), used in messages.
std::string_view KindName(Value::Kind kind);

}  // namespace rowcast
