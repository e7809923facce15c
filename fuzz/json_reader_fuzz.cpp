// The JSON reader: any text is parsed, turned into an any-value and bound to
// the host's records (Instance, Point, Tag). A value that was read is written
// by the JSON writer and read again: it must come back equal.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sdk/base/json_writer.h"
#include "sdk/entity/json.h"

namespace {

using rowcast::Result;
using rowcast::Value;
namespace json = rowcast::json;

void CheckRoundTrip(const Value& value) {
  std::string text;
  rowcast::JsonWriter writer(text);
  writer.Value(value);
  if (!writer.ok()) return;  // NaN or an infinity: JSON has no form for it
  Result<json::Document> again = json::Parse(text);
  rowcast::fuzz::Check(again.has_value(), "the writer's text parses");
  Result<Value> back = json::ToValue(*again);
  rowcast::fuzz::Check(back.has_value() && *back == value, "a value read, written and read again is unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = rowcast::fuzz::Text(data, size);
  if (Result<json::Document> doc = json::Parse(text)) {
    if (Result<Value> value = json::ToValue(*doc)) CheckRoundTrip(*value);
  }
  (void)rowcast::entity::ParseInstance(text);
  (void)rowcast::entity::ParsePoint(text);
  (void)rowcast::entity::ParseTag(text);
  return 0;
}
