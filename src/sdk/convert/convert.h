// Tag value conversion: turns the raw numeric sample of one data point into
// the number that is published, following the data point's Tag.
//
//  Value(tag, raw)   linear scaling from the raw range to the engineering
//                    range (TagValue), then rounding to Fixed places, then
//                    the factor Mod. Exact decimal arithmetic throughout.
//  Range(range, previous, value)
//                    the validity check: whether the value is published
//                    unchanged, replaced or dropped, whether the rejected value
//                    is published beside it, with which label, and whether the
//                    result becomes the previous value of later checks.
//
//  Convert(tag, raw, previous)
//                    Value and then Range, from the raw number as delivered:
//                    what point publishing runs for every numeric field. It
//                    computes in 64-bit decimal arithmetic and redoes the
//                    sample exactly as Value and Range would whenever a
//                    number outgrows it, so the result is always theirs.
//
// Point publishing keeps the previous values; nothing here keeps state.
//
// Every bound, factor and threshold of the configuration is a double and
// enters the arithmetic as its shortest decimal (0.1 is 0.1). A configured
// double that is returned as the new value (FixedValue, or a bound or
// threshold under Active "boundary") is returned as that very double. A
// configured value that is NaN or infinite (JSON cannot carry one, but code
// can) counts as absent, since no decimal stands for it.
//
// Pure functions: callable from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sdk/convert/decimal.h"
#include "sdk/entity/entity.h"

namespace rowcast::convert {

// What Range decides for one value.
struct RangeResult {
  std::optional<double> newValue;  // published under the data point's id; absent: nothing
  std::optional<double> rawValue;  // the rejected value, published under "<id>__invalid"
  std::string invalidType;         // label, published under "<id>__invalid__type"; empty: none
  bool isSave = false;             // newValue becomes the previous value

  bool operator==(const RangeResult&) const = default;
};

// The outcome of the conditions of method "valid".
struct ConditionsResult {
  std::optional<double> newValue;
  std::optional<double> rawValue;
  bool isSave = false;

  bool operator==(const ConditionsResult&) const = default;
};

// The outcome of the conditions of method "invalid".
struct InvalidConditionsResult {
  std::optional<double> newValue;
  std::optional<double> invalidValue;  // the rawValue of Range
  std::string invalidType;
  bool isSave = false;

  bool operator==(const InvalidConditionsResult&) const = default;
};

// The engineering value of `raw` under the tag's TagValue, Fixed and Mod.
// A raw value outside the raw range extrapolates when the scaling applies;
// it is clamped to the raw range only when no scaling is configured.
Decimal Value(const entity::Tag& tagTemp, const Decimal& raw);

// The validity check of `raw` (the result of Value) against `tagRange`, with
// `preVal` the previous value stored for the same data point, if any.
// A simple check (both MinValue and MaxValue present) never stores a value;
// otherwise Method "valid" runs `conditions` and "invalid" `invalidConditions`.
RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw);

// Method "valid": the conditions describe the valid values; the first that
// holds accepts the value. Exposed for tests; Range is the entry point.
ConditionsResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                            const std::optional<Decimal>& raw);

// Method "invalid": the conditions describe the invalid values; the first
// that holds rejects the value and gives its label. Exposed for tests.
InvalidConditionsResult invalidConditions(const std::optional<entity::Range>& tagRange,
                                          const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw);

// A raw numeric sample: a signed or unsigned integer, a float32 or a double,
// each entering the arithmetic as its exact or shortest decimal.
using RawNumber = std::variant<std::int64_t, std::uint64_t, float, double>;

// Range(tag.Range, previous, Value(tag, raw)), with the raw and previous
// numbers turned into decimals first; a raw number that is NaN or infinite
// gives nothing, a previous value that is, counts as none.
RangeResult Convert(const entity::Tag& tag, const RawNumber& raw, const std::optional<double>& previous);

}  // namespace rowcast::convert
