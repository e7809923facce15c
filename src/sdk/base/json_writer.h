// JsonWriter: appends JSON text to a caller-owned buffer, with the exact
// rules that peers of this system depend on.
//
//  - Strings: '"' and '\' escaped, control characters as \n, \r, \t or
//    \u00XX, U+2028 and U+2029 as \u2028 and \u2029, invalid UTF-8 bytes as
//    \ufffd; with Options::escape_html (the default) also <, >, & as
//    \u003c, \u003e, \u0026.
//  - Doubles: the shortest text that reads back as the same value, plain
//    notation, except magnitudes below 1e-6 or from 1e21 on, which get an
//    exponent ("1e-7", "1e+21"). float32 likewise with its own shortest form.
//    A NaN or infinity cannot be written: the writer records the failure
//    (ok() turns false, error() names the value) and writes null instead.
//  - Bytes: standard base64 with padding. Maps (Value::Map): keys ascending
//    by byte. Times: RFC 3339 with nanoseconds, in local time.
//
// The writer inserts commas and colons itself: call Key() before each member
// value inside an object. It keeps no DOM and allocates nothing beyond the
// buffer's growth. Not thread-safe; use one writer per buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/value.h"

namespace rowcast {

class JsonWriter {
 public:
  struct Options {
    bool escape_html = true;
  };

  explicit JsonWriter(std::string& out) : JsonWriter(out, Options{}) {}
  JsonWriter(std::string& out, Options options);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void Float(float v);
  void String(std::string_view v);
  void Bytes(std::span<const std::uint8_t> v);
  void Time(rowcast::Time t);
  void Value(const rowcast::Value& v);
  // Already-encoded JSON, written as one value.
  void Raw(std::string_view json);

  // Optional values: null when absent.
  template <class T>
  void Optional(const std::optional<T>& v) {
    if (!v) Null();
    else Write(*v);
  }

  bool ok() const { return !error_.has_value(); }
  // The first failure, e.g. "json: unsupported value: NaN".
  const std::optional<Error>& error() const { return error_; }

 private:
  void Write(double v) { Double(v); }
  void Write(float v) { Float(v); }
  void Write(std::int32_t v) { Int(v); }
  void Write(std::int64_t v) { Int(v); }
  void Write(bool v) { Bool(v); }
  void Write(const std::string& v) { String(v); }
  void BeforeValue();
  void Unsupported(double v);

  std::string& out_;
  Options options_;
  // Per open container, '\1' while no member is written yet. A string, whose
  // inline storage holds the few levels of a message without allocating.
  std::string first_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Appends `v` as a JSON string (with quotes) under the given rules.
void AppendJsonString(std::string& out, std::string_view v, bool escape_html);
// Appends the JSON number text of a finite double / float32 (see JsonWriter).
void AppendJsonDouble(std::string& out, double v);
void AppendJsonFloat(std::string& out, float v);
// Standard base64 with padding.
void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// One-shot encoding of a Value; fails on non-finite numbers.
Result<std::string> ToJson(const rowcast::Value& v);

}  // namespace rowcast
