// Tag value conversion: a data point definition (the input up to the first
// NUL byte, as JSON) converts a raw number and a previous value taken from
// the bytes after it — any integer, float32 or double, NaN and infinities
// included. Convert, which computes in 64-bit decimals where it can, must
// always give what the exact Range(Value(...)) gives.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "sdk/convert/convert.h"
#include "sdk/entity/json.h"

namespace {

namespace convert = rowcast::convert;
using convert::Decimal;
using convert::RawNumber;

// Reads the value bytes front to back; missing bytes read as zero.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  T Next() {
    T out{};
    const std::size_t n = std::min(sizeof(T), bytes_.size());
    if (n == 0) return out;  // an empty view's data() may be null, which memcpy must not get
    std::memcpy(&out, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view bytes_;
};

RawNumber NextRaw(ByteReader& bytes) {
  switch (bytes.Next<std::uint8_t>() % 3) {
    case 0: return bytes.Next<std::int64_t>();
    case 1: return bytes.Next<float>();
    default: return bytes.Next<double>();
  }
}

// The decimal a raw number enters the arithmetic as; nothing for NaN and infinities.
std::optional<Decimal> DecimalOf(const RawNumber& raw) {
  if (const auto* i = std::get_if<std::int64_t>(&raw)) return Decimal::FromInt(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&raw)) return Decimal::FromUint(*u);
  if (const auto* f = std::get_if<float>(&raw)) return Decimal::FromFloat(*f);
  return Decimal::FromDouble(std::get<double>(raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [tag_json, value_bytes] = rowcast::fuzz::SplitAtNul(rowcast::fuzz::Text(data, size));
  rowcast::Result<rowcast::entity::Tag> tag = rowcast::entity::ParseTag(tag_json);
  if (!tag) return 0;
  ByteReader bytes(value_bytes);
  const RawNumber raw = NextRaw(bytes);
  std::optional<double> previous;
  if (bytes.Next<std::uint8_t>() % 2 == 1) previous = bytes.Next<double>();

  const convert::RangeResult fast = convert::Convert(*tag, raw, previous);
  const std::optional<Decimal> exact_raw = DecimalOf(raw);
  if (!exact_raw) {
    rowcast::fuzz::Check(fast == convert::RangeResult{}, "a raw NaN or infinity gives nothing");
    return 0;
  }
  const std::optional<Decimal> exact_previous = previous ? Decimal::FromDouble(*previous) : std::nullopt;
  const convert::RangeResult exact = convert::Range(tag->Range, exact_previous, convert::Value(*tag, *exact_raw));
  rowcast::fuzz::Check(fast == exact, "Convert gives what Range(Value(...)) gives");
  return 0;
}
