#include "sdk/convert/convert.h"

namespace rowcast::convert {
namespace {

using entity::RangeCondition;

// A configured double as a decimal; absent when unset or not finite.
std::optional<Decimal> Configured(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return Decimal::FromDouble(*v);
}

Decimal Hundred() { return Decimal::FromInt(100); }
Decimal One() { return Decimal::FromInt(1); }

// A previous value that a "rate" can divide by: present and not zero as a double.
bool UsableForRate(const std::optional<Decimal>& preVal) { return preVal && preVal->ToDouble() != 0; }

// The quantity the condition tests; absent when the condition is skipped.
std::optional<Decimal> CurrentValue(const RangeCondition& c, const Decimal& raw, const std::optional<Decimal>& preVal) {
  if (c.Mode == entity::ConditionModeNumber) return raw;
  if (c.Mode == entity::ConditionModeRate) {
    if (!UsableForRate(preVal)) return std::nullopt;
    return Div16(raw - *preVal, *preVal) * Hundred();
  }
  if (c.Mode == entity::ConditionModeDelta) {
    if (!preVal) return std::nullopt;
    return raw - *preVal;
  }
  return std::nullopt;
}

// Whether the condition holds for `raw`. A condition whose test lacks its
// bounds, or whose quantity cannot be computed, is skipped: it does not hold.
bool Holds(const RangeCondition& c, const Decimal& raw, const std::optional<Decimal>& preVal) {
  std::optional<Decimal> lo, hi, threshold;
  const bool range = c.Condition == entity::ConditionRange;
  const bool greater = c.Condition == entity::ConditionGreater;
  if (range) {
    lo = Configured(c.MinValue);
    hi = Configured(c.MaxValue);
    if (!lo || !hi) return false;
  } else if (greater || c.Condition == entity::ConditionLess) {
    threshold = Configured(c.Value);
    if (!threshold) return false;
  } else {
    return false;
  }
  std::optional<Decimal> current = CurrentValue(c, raw, preVal);
  if (!current) return false;
  if (range) return *lo <= *current && *current <= *hi;
  if (greater) return *current > *threshold;
  return *current < *threshold;
}

bool SavesRejected(const entity::Range& r) { return r.InvalidAction == entity::InvalidActionSave; }

// (Div16(percent, 100) + 1) × previous: the value that changes the previous one by `percent`.
double PercentOf(const Decimal& preVal, const Decimal& percent) {
  return ((Div16(percent, Hundred()) + One()) * preVal).ToDouble();
}

// Active "boundary" under method "valid": the bound of the default condition
// that the value crossed, in the quantity the condition tests.
std::optional<double> BoundaryValue(const RangeCondition* d, const Decimal& raw, const std::optional<Decimal>& preVal,
                                    double value) {
  if (d == nullptr) return std::nullopt;
  if (d->Mode == entity::ConditionModeDelta && !preVal) return value;
  if (d->Mode == entity::ConditionModeRate && !UsableForRate(preVal)) return value;

  const bool range = d->Condition == entity::ConditionRange;
  const bool threshold = d->Condition == entity::ConditionGreater || d->Condition == entity::ConditionLess;
  std::optional<Decimal> lo = Configured(d->MinValue), hi = Configured(d->MaxValue), v = Configured(d->Value);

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
      Decimal delta = raw - *preVal;
      if (delta < *lo) return (*preVal + *lo).ToDouble();
      if (delta > *hi) return (*preVal + *hi).ToDouble();
      return std::nullopt;
    }
    if (threshold && v) return (*preVal + *v).ToDouble();
    return std::nullopt;
  }
  if (d->Mode == entity::ConditionModeRate) {
    if (range && lo && hi) {
      Decimal rate = Div16(raw - *preVal, *preVal) * Hundred();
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
Decimal Scaled(const entity::TagValue& tv, const Decimal& raw) {
  std::optional<Decimal> minRaw = Configured(tv.MinRaw), maxRaw = Configured(tv.MaxRaw);
  if (minRaw && maxRaw) {
    const Decimal rawSpan = *maxRaw - *minRaw;
    std::optional<Decimal> minValue, maxValue;
    if (!rawSpan.IsZero() && (minValue = Configured(tv.MinValue)) && (maxValue = Configured(tv.MaxValue))) {
      return Div16(raw - *minRaw, rawSpan) * (*maxValue - *minValue) + *minValue;
    }
  }
  if (minRaw && raw < *minRaw) return *minRaw;
  if (maxRaw && raw > *maxRaw) return *maxRaw;
  return raw;
}

}  // namespace

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) {
  Decimal value = tagTemp.TagValue ? Scaled(*tagTemp.TagValue, raw) : raw;
  if (tagTemp.Fixed) value = value.RoundTo(*tagTemp.Fixed);
  if (std::optional<Decimal> mod = Configured(tagTemp.Mod)) value = value * *mod;
  return value;
}

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->ToDouble();
  if (!tagRange) return {value, std::nullopt, "", false};
  const entity::Range& r = *tagRange;

  std::optional<Decimal> lo = Configured(r.MinValue), hi = Configured(r.MaxValue);
  if (lo && hi) {
    if (*lo <= *raw && *raw <= *hi) return {value, std::nullopt, "", false};
    RangeResult out;  // no rejected value, no label, nothing stored
    if (r.Active == entity::ActiveFixed) {
      out.newValue = r.FixedValue ? *r.FixedValue : value;
    } else if (r.Active == entity::ActiveLatest) {
      if (preVal) out.newValue = preVal->ToDouble();
    } else if (r.Active == entity::ActiveDiscard) {
      // nothing published
    } else if (r.Active == entity::ActiveBoundary) {
      if (*raw < *lo) out.newValue = r.MinValue;
      else if (*raw > *hi) out.newValue = r.MaxValue;
    } else {
      out.newValue = value;
    }
    return out;
  }

  if (r.Method == entity::RangeMethodValid) {
    ConditionsResult c = conditions(tagRange, preVal, raw);
    return {c.newValue, c.rawValue, "", c.isSave};
  }
  if (r.Method == entity::RangeMethodInvalid) {
    InvalidConditionsResult c = invalidConditions(tagRange, preVal, raw);
    return {c.newValue, c.invalidValue, std::move(c.invalidType), c.isSave};
  }
  return {value, std::nullopt, "", false};
}

ConditionsResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                            const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->ToDouble();
  if (!HasConditions(tagRange)) return {value, std::nullopt, true};
  const entity::Range& r = *tagRange;

  const RangeCondition* defaultCondition = nullptr;
  for (const RangeCondition& c : *r.Conditions) {
    if (c.DefaultCondition) defaultCondition = &c;  // the last marked one walked, even if skipped
    if (Holds(c, *raw, preVal)) return {value, std::nullopt, true};
  }

  ConditionsResult out{std::nullopt, SavesRejected(r) ? std::optional(value) : std::nullopt, true};
  if (r.Active == entity::ActiveFixed) {
    out.newValue = r.FixedValue;
  } else if (r.Active == entity::ActiveLatest) {
    out.newValue = preVal ? preVal->ToDouble() : value;
  } else if (r.Active == entity::ActiveBoundary) {
    out.newValue = BoundaryValue(defaultCondition, *raw, preVal, value);
  }
  return out;  // "discard" and any other: nothing published
}

InvalidConditionsResult invalidConditions(const std::optional<entity::Range>& tagRange,
                                          const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->ToDouble();
  if (!HasConditions(tagRange)) return {value, std::nullopt, "", true};
  const entity::Range& r = *tagRange;

  const RangeCondition* hit = nullptr;
  for (const RangeCondition& c : *r.Conditions) {
    if (Holds(c, *raw, preVal)) {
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
    out.newValue = preVal ? preVal->ToDouble() : value;
  }
  return out;  // "discard", "boundary" and any other: nothing published
}

}  // namespace rowcast::convert
