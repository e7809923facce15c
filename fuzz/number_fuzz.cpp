// Number parsing and coercion: the input is parsed as Go's strconv would
// (ParseFloat, ParseInt, Quote) and coerced to each field type, as text and
// — from its first bytes — as a number of every kind a driver delivers.
// The text that GetString gives for a number must read back as that number.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "sdk/numberx/numberx.h"
#include "sdk/numberx/parse.h"

namespace {

using rowcast::Result;
using rowcast::Value;
namespace numberx = rowcast::numberx;
using rowcast::fuzz::Check;

constexpr std::string_view kTypes[] = {"float", "string", "boolean", "integer", "", "Float"};

void Coerce(const Value& value) {
  for (std::string_view type : kTypes) (void)numberx::GetValueByType(type, value);
  (void)numberx::GetFloat(value);
  (void)numberx::GetInt(value);
  (void)numberx::GetBool(value);
  (void)numberx::GetString(value);
}

// The bytes of `text` read as a T, when there are enough of them.
template <class T>
bool Leading(std::string_view text, T& out) {
  if (text.size() < sizeof(T)) return false;
  std::memcpy(&out, text.data(), sizeof(T));
  return true;
}

void CheckDoubleText(double d) {
  Result<std::string> text = numberx::GetString(Value(d));
  Check(text.has_value(), "GetString takes every double");
  if (!std::isfinite(d)) return;
  Result<double> back = numberx::ParseFloat(*text);
  Check(back.has_value() && *back == d, "GetString's text of a double reads back as the same double");
}

void CheckIntText(std::int64_t i) {
  Result<std::string> text = numberx::GetString(Value(i));
  Check(text.has_value(), "GetString takes every integer");
  Result<std::int64_t> back = numberx::ParseInt(*text);
  Check(back.has_value() && *back == i, "GetString's text of an integer reads back as the same integer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = rowcast::fuzz::Text(data, size);
  (void)numberx::ParseFloat(text);
  (void)numberx::ParseInt(text);
  (void)numberx::Quote(text);
  Coerce(Value(text));
  Coerce(Value::MakeRef(Value(text)));

  if (double d; Leading(text, d)) {
    Coerce(Value(d));
    CheckDoubleText(d);
  }
  if (float f; Leading(text, f)) Coerce(Value(f));
  if (std::int64_t i; Leading(text, i)) {
    Coerce(Value(i));
    Coerce(Value(static_cast<std::uint64_t>(i)));
    CheckIntText(i);
  }
  if (std::int32_t i; Leading(text, i)) Coerce(Value(i));
  if (!text.empty()) Coerce(Value(static_cast<std::int8_t>(text[0])));
  return 0;
}
