#include "sdk/convert/convert.h"

#include "sdk/convert/small_decimal.h"

namespace rowcast::convert {
namespace {

// The algorithm below is written once for both number types: N is Decimal
// or SmallDecimal.

using entity::RangeCondition;

// A configured double as a decimal; absent when unset or not finite.
template <class N>
std::optional<N> Configured(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return N::FromDouble(*v);
}

// 100 as 1 × 10^2: a percentage then scales the exponent instead of the
// coefficient, which keeps large rates within 64 bits.
template <class N>
N Hundred() {
  return N::FromParts(1, 2);
}
template <class N>
N One() {
  return N::FromInt(1);
}

// The previous value, turned into a decimal only when a check reads it:
// most samples pass their first condition without looking at it.
template <class N>
class Previous {
 public:
  explicit Previous(const std::optional<double>& stored) : stored_(stored) {}
  explicit Previous(const std::optional<N>& decimal) : value_(decimal), converted_(true) {}

  const std::optional<N>& get() const {
    if (!converted_) {
      value_ = stored_ ? N::FromDouble(*stored_) : std::nullopt;
      converted_ = true;
    }
    return value_;
  }

 private:
  std::optional<double> stored_;
  mutable std::optional<N> value_;
  mutable bool converted_ = false;
};

// A previous value that a "rate" can divide by: present and not zero as a double.
template <class N>
bool UsableForRate(const std::optional<N>& preVal) { return preVal && preVal->ToDouble() != 0; }

// The quantity the condition tests; absent when the condition is skipped.
template <class N>
std::optional<N> CurrentValue(const RangeCondition& c, const N& raw, const Previous<N>& previous) {
  if (c.Mode == entity::ConditionModeNumber) return raw;
  const std::optional<N>& preVal = previous.get();
  if (c.Mode == entity::ConditionModeRate) {
    if (!UsableForRate(preVal)) return std::nullopt;
    return Div16(raw - *preVal, *preVal) * Hundred<N>();
  }
  if (c.Mode == entity::ConditionModeDelta) {
    if (!preVal) return std::nullopt;
    return raw - *preVal;
  }
  return std::nullopt;
}

// Whether the condition holds for `raw`. A condition whose test lacks its
// bounds, or whose quantity cannot be computed, is skipped: it does not hold.
template <class N>
bool Holds(const RangeCondition& c, const N& raw, const Previous<N>& previous) {
  std::optional<N> lo, hi, threshold;
  const bool range = c.Condition == entity::ConditionRange;
  const bool greater = c.Condition == entity::ConditionGreater;
  if (range) {
    lo = Configured<N>(c.MinValue);
    hi = Configured<N>(c.MaxValue);
    if (!lo || !hi) return false;
  } else if (greater || c.Condition == entity::ConditionLess) {
    threshold = Configured<N>(c.Value);
    if (!threshold) return false;
  } else {
    return false;
  }
  std::optional<N> current = CurrentValue(c, raw, previous);
  if (!current) return false;
  if (range) return *lo <= *current && *current <= *hi;
  if (greater) return *current > *threshold;
  return *current < *threshold;
}

bool SavesRejected(const entity::Range& r) { return r.InvalidAction == entity::InvalidActionSave; }

// (Div16(percent, 100) + 1) × previous: the value that changes the previous one by `percent`.
template <class N>
double PercentOf(const N& preVal, const N& percent) {
  return ((Div16(percent, Hundred<N>()) + One<N>()) * preVal).ToDouble();
}

// Active "boundary" under method "valid": the bound of the default condition
// that the value crossed, in the quantity the condition tests.
template <class N>
std::optional<double> BoundaryValue(const RangeCondition* d, const N& raw, const Previous<N>& previous,
                                    double value) {
  if (d == nullptr) return std::nullopt;
  const std::optional<N>& preVal = previous.get();
  if (d->Mode == entity::ConditionModeDelta && !preVal) return value;
  if (d->Mode == entity::ConditionModeRate && !UsableForRate(preVal)) return value;

  const bool range = d->Condition == entity::ConditionRange;
  const bool threshold = d->Condition == entity::ConditionGreater || d->Condition == entity::ConditionLess;
  std::optional<N> lo = Configured<N>(d->MinValue), hi = Configured<N>(d->MaxValue), v = Configured<N>(d->Value);

  if (d->Mode == entity::ConditionModeNumber) {
    if (range && lo && hi) {
      if (raw < *lo) return d->MinValue;
      if (raw > *hi) return d->MaxValue;
      return std::nullopt;
    }
    if (threshold && v) return d->Value;
    return std::nullopt;
  }
  if (d->Mode == entity::ConditionModeDelta) {
    if (range && lo && hi) {
      N delta = raw - *preVal;
      if (delta < *lo) return (*preVal + *lo).ToDouble();
      if (delta > *hi) return (*preVal + *hi).ToDouble();
      return std::nullopt;
    }
    if (threshold && v) return (*preVal + *v).ToDouble();
    return std::nullopt;
  }
  if (d->Mode == entity::ConditionModeRate) {
    if (range && lo && hi) {
      N rate = Div16(raw - *preVal, *preVal) * Hundred<N>();
      if (rate < *lo) return PercentOf(*preVal, *lo);
      if (rate > *hi) return PercentOf(*preVal, *hi);
      return std::nullopt;
    }
    if (threshold && v) return PercentOf(*preVal, *v);
  }
  return std::nullopt;
}

bool HasConditions(const std::optional<entity::Range>& r) { return r && r->Conditions && !r->Conditions->empty(); }

// `raw` scaled from the raw range to the value range when both are set and
// the raw range is not a single point; otherwise `raw` clamped to whichever
// raw bounds are set. Scaling starts from raw as received, not clamped.
template <class N>
N Scaled(const entity::TagValue& tv, const N& raw) {
  std::optional<N> minRaw = Configured<N>(tv.MinRaw), maxRaw = Configured<N>(tv.MaxRaw);
  if (minRaw && maxRaw) {
    const N rawSpan = *maxRaw - *minRaw;
    std::optional<N> minValue, maxValue;
    if (!rawSpan.IsZero() && (minValue = Configured<N>(tv.MinValue)) && (maxValue = Configured<N>(tv.MaxValue))) {
      return Div16(raw - *minRaw, rawSpan) * (*maxValue - *minValue) + *minValue;
    }
  }
  // The MaxRaw clamp tests what the MinRaw clamp left: with inverted bounds
  // (MinRaw above MaxRaw) every value ends at MaxRaw.
  N value = raw;
  if (minRaw && value < *minRaw) value = *minRaw;
  if (maxRaw && value > *maxRaw) value = *maxRaw;
  return value;
}

template <class N>
N ValueOf(const entity::Tag& tagTemp, const N& raw) {
  N value = tagTemp.TagValue ? Scaled(*tagTemp.TagValue, raw) : raw;
  if (tagTemp.Fixed) value = value.RoundTo(*tagTemp.Fixed);
  if (std::optional<N> mod = Configured<N>(tagTemp.Mod)) value = value * *mod;
  return value;
}

// Range, ConditionsOf and InvalidConditionsOf check `raw`, whose double is `value`.
template <class N>
ConditionsResult ConditionsOf(const std::optional<entity::Range>& tagRange, const Previous<N>& previous, const N& raw,
                              double value);
template <class N>
InvalidConditionsResult InvalidConditionsOf(const std::optional<entity::Range>& tagRange, const Previous<N>& previous,
                                            const N& raw, double value);

template <class N>
RangeResult RangeOf(const std::optional<entity::Range>& tagRange, const Previous<N>& previous, const N& raw,
                    double value) {
  if (!tagRange) return {value, std::nullopt, "", false};
  const entity::Range& r = *tagRange;

  std::optional<N> lo = Configured<N>(r.MinValue), hi = Configured<N>(r.MaxValue);
  if (lo && hi) {
    if (*lo <= raw && raw <= *hi) return {value, std::nullopt, "", false};
    RangeResult out;  // no rejected value, no label, nothing stored
    if (r.Active == entity::ActiveFixed) {
      out.newValue = r.FixedValue ? *r.FixedValue : value;
    } else if (r.Active == entity::ActiveLatest) {
      if (const std::optional<N>& preVal = previous.get()) out.newValue = preVal->ToDouble();
    } else if (r.Active == entity::ActiveDiscard) {
      // nothing published
    } else if (r.Active == entity::ActiveBoundary) {
      if (raw < *lo) out.newValue = r.MinValue;
      else if (raw > *hi) out.newValue = r.MaxValue;
    } else {
      out.newValue = value;
    }
    return out;
  }

  if (r.Method == entity::RangeMethodValid) {
    // Member by member: GCC copies the aggregate through a stack slot that
    // a wider load reads back before the narrower stores are done, a stall
    // on every sample.
    const ConditionsResult c = ConditionsOf(tagRange, previous, raw, value);
    RangeResult out;
    out.newValue = c.newValue;
    out.rawValue = c.rawValue;
    out.isSave = c.isSave;
    return out;
  }
  if (r.Method == entity::RangeMethodInvalid) {
    InvalidConditionsResult c = InvalidConditionsOf(tagRange, previous, raw, value);
    RangeResult out;
    out.newValue = c.newValue;
    out.rawValue = c.invalidValue;
    out.invalidType = std::move(c.invalidType);
    out.isSave = c.isSave;
    return out;
  }
  return {value, std::nullopt, "", false};
}

template <class N>
ConditionsResult ConditionsOf(const std::optional<entity::Range>& tagRange, const Previous<N>& previous, const N& raw,
                              double value) {
  if (!HasConditions(tagRange)) return {value, std::nullopt, true};
  const entity::Range& r = *tagRange;

  const RangeCondition* defaultCondition = nullptr;
  for (const RangeCondition& c : *r.Conditions) {
    if (c.DefaultCondition) defaultCondition = &c;  // the last marked one walked, even if skipped
    if (Holds(c, raw, previous)) return {value, std::nullopt, true};
  }

  ConditionsResult out{std::nullopt, SavesRejected(r) ? std::optional(value) : std::nullopt, true};
  if (r.Active == entity::ActiveFixed) {
    out.newValue = r.FixedValue;
  } else if (r.Active == entity::ActiveLatest) {
    const std::optional<N>& preVal = previous.get();
    out.newValue = preVal ? preVal->ToDouble() : value;
  } else if (r.Active == entity::ActiveBoundary) {
    out.newValue = BoundaryValue(defaultCondition, raw, previous, value);
  }
  return out;  // "discard" and any other: nothing published
}

template <class N>
InvalidConditionsResult InvalidConditionsOf(const std::optional<entity::Range>& tagRange, const Previous<N>& previous,
                                            const N& raw, double value) {
  if (!HasConditions(tagRange)) return {value, std::nullopt, "", true};
  const entity::Range& r = *tagRange;

  const RangeCondition* hit = nullptr;
  for (const RangeCondition& c : *r.Conditions) {
    if (Holds(c, raw, previous)) {
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) return {value, std::nullopt, "", true};

  InvalidConditionsResult out{std::nullopt, SavesRejected(r) ? std::optional(value) : std::nullopt,
                              hit->InvalidType, true};
  if (r.Active == entity::ActiveFixed) {
    out.newValue = r.FixedValue;
  } else if (r.Active == entity::ActiveLatest) {
    const std::optional<N>& preVal = previous.get();
    out.newValue = preVal ? preVal->ToDouble() : value;
  }
  return out;  // "discard", "boundary" and any other: nothing published
}

// Value and then Range on one number type.
template <class N>
RangeResult ConvertWith(const entity::Tag& tag, const RawNumber& raw, const std::optional<double>& previous) {
  std::optional<N> rawN = std::visit(
      [](auto v) -> std::optional<N> {
        if constexpr (std::is_same_v<decltype(v), std::int64_t>) return N::FromInt(v);
        else if constexpr (std::is_same_v<decltype(v), std::uint64_t>) return N::FromUint(v);
        else if constexpr (std::is_same_v<decltype(v), float>) return N::FromFloat(v);
        else return N::FromDouble(v);
      },
      raw);
  if (!rawN) return {};
  const N value = ValueOf(tag, *rawN);
  return RangeOf(tag.Range, Previous<N>(previous), value, value.ToDouble());
}

}  // namespace

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) { return ValueOf(tagTemp, raw); }

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  if (!raw) return {};
  return RangeOf(tagRange, Previous<Decimal>(preVal), *raw, raw->ToDouble());
}

ConditionsResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                            const std::optional<Decimal>& raw) {
  if (!raw) return {};
  return ConditionsOf(tagRange, Previous<Decimal>(preVal), *raw, raw->ToDouble());
}

InvalidConditionsResult invalidConditions(const std::optional<entity::Range>& tagRange,
                                          const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw) {
  if (!raw) return {};
  return InvalidConditionsOf(tagRange, Previous<Decimal>(preVal), *raw, raw->ToDouble());
}

RangeResult Convert(const entity::Tag& tag, const RawNumber& raw, const std::optional<double>& previous) {
  try {
    return ConvertWith<SmallDecimal>(tag, raw, previous);
  } catch (const SmallDecimal::Overflow&) {
    return ConvertWith<Decimal>(tag, raw, previous);
  }
}

}  // namespace rowcast::convert
