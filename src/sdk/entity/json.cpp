#include "sdk/entity/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "sdk/entity/describe.h"
#include "sdk/entity/short_decimal.h"

namespace rowcast::entity {
namespace {

// How one member is written under its key, by member type.

void Put(JsonWriter& w, std::string_view key, const std::string& v) {
  w.Key(key);
  w.String(v);
}

// Writes whatever text is held, so a value that matches none of the named constants still goes out
// unchanged.
template <class EnumTag>
void Put(JsonWriter& w, std::string_view key, const TextEnum<EnumTag>& v) {
  w.Key(key);
  w.String(v.str());
}

void Put(JsonWriter& w, std::string_view key, bool v) {
  w.Key(key);
  w.Bool(v);
}

void Put(JsonWriter& w, std::string_view key, std::int64_t v) {
  w.Key(key);
  w.Int(v);
}

void Put(JsonWriter& w, std::string_view key, const rowcast::Value& v) {
  w.Key(key);
  w.Value(v);
}

// Only absence becomes null. A NaN that is present goes to Double and fails the encoding.
void Put(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) w.Double(*v);
  else w.Null();
}

void Put(JsonWriter& w, std::string_view key, const std::optional<std::int32_t>& v) {
  w.Key(key);
  if (v) w.Int(*v);
  else w.Null();
}

void Put(JsonWriter& w, std::string_view key, const std::optional<bool>& v) {
  w.Key(key);
  if (v) w.Bool(*v);
  else w.Null();
}

void Put(JsonWriter& w, std::string_view key, const std::optional<rowcast::Time>& v) {
  w.Key(key);
  if (v) w.Time(*v);
  else w.Null();
}

// An absent map is null, an empty one is {}. The early return matters: after Null the key already
// has its value.
void Put(JsonWriter& w, std::string_view key, const std::optional<rowcast::Map>& v) {
  w.Key(key);
  if (!v) return w.Null();
  w.BeginObject();
  for (const auto& [k, item] : *v) Put(w, k, item);
  w.EndObject();
}

void Put(JsonWriter& w, std::string_view key, const Bytes& v) {
  w.Key(key);
  w.Bytes(v);
}

void Put(JsonWriter& w, std::string_view key, const std::optional<TextMap>& v) {
  w.Key(key);
  if (!v) return w.Null();
  w.BeginObject();
  for (const auto& [k, text] : *v) Put(w, k, text);
  w.EndObject();
}

// A nested record, or null when absent.
template <JsonRecord T>
void Put(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v) WriteJson(w, *v);
  else w.Null();
}

// Takes part only for types with a WriteJson overload, so a new record type used as a member needs
// its WriteJson declared first. For types named exactly by a non-template Put, that one wins.
template <JsonRecord T>
void Put(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  WriteJson(w, v);
}

// Array elements have no key, and strings have no WriteJson, hence this separate pair.
void WriteItem(JsonWriter& w, const std::string& v) { w.String(v); }
template <class T>
void WriteItem(JsonWriter& w, const T& v) { WriteJson(w, v); }

template <class T>
void Put(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& v) {
  w.Key(key);
  if (!v) return w.Null();
  w.BeginArray();
  for (const auto& item : *v) WriteItem(w, item);
  w.EndArray();
}

// A described record as one JSON object.
template <class R>
void WriteDescribed(JsonWriter& w, const R& v) {
  w.BeginObject();
  // The generic lambda picks a Put at compile time for each member. A new Put overload must stand
  // above this template: argument-dependent lookup does not search the unnamed namespace, so one
  // declared below would not be found.
  Describe(v, [&w](std::string_view key, std::string_view, const auto& member) { Put(w, key, member); });
  w.EndObject();
}

// The JSON text of a double whose shortest form is an integer below 2^53 or
// a short decimal (FindShortDecimal), within the plain-notation range of the
// writer; 0 for every other value, which the writer then formats (and
// rejects, when not finite). Most published values take this path, which
// costs a fraction of the general shortest-digits algorithm.
std::size_t FormatShortDouble(double v, char (&buf)[48]) {
  const double a = std::fabs(v);
  // Written as a negated test so that NaN, which fails both comparisons, leaves here too. Zero and
  // negative zero fall below the lower bound and go to the writer.
  if (!(a >= 1e-6 && a < 1e21)) return 0;
  // The magnitude test must come first, since casting a double outside the int64 range is
  // undefined. 1500.0 survives the round trip and gives "1500"; 0.5 truncates to 0, differs, and
  // goes on.
  if (a < 9007199254740992.0 && v == static_cast<double>(static_cast<std::int64_t>(v))) {
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v)).ptr - buf);
  }
  std::optional<ShortDecimal> d = FindShortDecimal(v);
  if (!d) return 0;
  // The coefficient is at most 2^50, which is 16 digits, so this and the 48 characters of `buf`
  // leave room for sign, point and leading zeros.
  char digits[24];
  const std::uint64_t magnitude =
      d->coefficient < 0 ? 0 - static_cast<std::uint64_t>(d->coefficient) : static_cast<std::uint64_t>(d->coefficient);
  const auto len = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  const auto k = static_cast<std::size_t>(d->fraction_digits);
  char* p = buf;
  // The digits come from the magnitude, so the sign is written apart. `v` cannot be zero here.
  if (v < 0) *p++ = '-';
  // The point falls inside the digits: 12.34 has coefficient 1234 and k = 2, so "12", the point,
  // then "34".
  if (len > k) {
    std::memcpy(p, digits, len - k);
    p += len - k;
    *p++ = '.';
    std::memcpy(p, digits + len - k, k);
    p += k;
  } else {
    *p++ = '0';
    *p++ = '.';
    // Pads up to k fraction digits: 0.05 has digit "5" and k = 2, so one zero follows the point.
    // With 0.25, len equals k and none is added.
    std::memset(p, '0', k - len);
    p += k - len;
    std::memcpy(p, digits, len);
    p += len;
  }
  return static_cast<std::size_t>(p - buf);
}

// A published value: doubles through the fast path when it applies.
void PutPublished(JsonWriter& w, std::string_view key, const rowcast::Value& v) {
  w.Key(key);
  // Only a double held directly gets the fast path; one nested inside another value is formatted
  // by the writer. A length of 0 falls through to Value.
  if (const double* d = v.get_if<double>()) {
    char buf[48];
    if (std::size_t n = FormatShortDouble(*d, buf)) return w.Raw(std::string_view(buf, n));
  }
  w.Value(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// FieldMap

FieldMap::FieldMap(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Goes through Set so that unsorted input ends up sorted, and a key given twice keeps its last
  // value.
  for (const auto& [key, value] : entries) Set(key, value);
}

// Keeps entries_ strictly ascending by key, each key once. Find's binary search and the key order
// of the written JSON both depend on this.
void FieldMap::Set(std::string key, rowcast::Value value) {
  // Values usually arrive in tag order, which is often already key order:
  // check the end first.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  // Finds the first key not less than `key`, which is either the entry to overwrite or the place
  // to insert: "b" goes before "c" in {"a", "c"}.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

const rowcast::Value* FieldMap::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_.end() || it->first != key) return nullptr;
  // Points into entries_, so a later Set may overwrite the value or move it.
  return &it->second;
}

// ---------------------------------------------------------------------------
// Writers

void WriteJson(JsonWriter& w, const TagValue& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const RangeCondition& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Range& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Tag& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Field& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Point& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const WarnTag& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Table& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const TableData& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Warn& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const WarnSend& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const WarnRecoveryData& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const WarnRecovery& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const WarnRecoveryDataSend& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const WarnRecoverySend& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Event& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Log& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Command& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const BatchCommand& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Device& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const InstanceTable& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const Instance& v) { WriteDescribed(w, v); }
void WriteJson(JsonWriter& w, const GrpcResult& v) { WriteDescribed(w, v); }

void WriteJson(JsonWriter& w, const FieldMap& v) {
  w.BeginObject();
  for (const auto& [key, value] : v) PutPublished(w, key, value);
  w.EndObject();
}

namespace {

// The one layout of a data message, whichever way its fields are held.
template <class WriteFields>
void WriteDataMessage(JsonWriter& w, std::string_view id, std::string_view cid, std::string_view source,
                      WriteFields write_fields, std::int64_t time, const std::optional<TextMap>& field_types) {
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("cid");
  w.String(cid);
  w.Key("source");
  w.String(source);
  w.Key("fields");
  w.BeginObject();
  // The callback writes only key and value pairs; the braces around them belong to this function.
  write_fields();
  w.EndObject();
  Put(w, "time", time);
  Put(w, "fieldTypes", field_types);
  w.EndObject();
}

}  // namespace

void WriteJson(JsonWriter& w, const WritePoint& v) {
  WriteDataMessage(
      w, v.ID, v.CID, v.Source, [&] { for (const auto& [key, value] : v.Fields) PutPublished(w, key, value); },
      v.UnixTime, v.FieldTypes);
}

void WriteJson(JsonWriter& w, const WritePointView& v) {
  // Gives the reference parameter something to bind to when the view has no types. Both branches
  // are const lvalues, so the map is not copied.
  static const std::optional<TextMap> kAbsent;
  WriteDataMessage(
      w, v.ID, v.CID, v.Source, [&] { for (const FieldMap::Entry* e : v.Fields) PutPublished(w, e->first, e->second); },
      v.UnixTime, v.FieldTypes != nullptr ? *v.FieldTypes : kAbsent);
}

// ---------------------------------------------------------------------------
// Readers

void BindJson(json::ObjectReader& r, TagValue& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, RangeCondition& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Range& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Tag& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Field& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Point& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Device& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, InstanceTable& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Instance& v) { BindDescribed(r, v); }

namespace {

template <class T>
Result<T> DecodeRecord(std::string_view text, std::string_view name) {
  T out;
  // A partly filled record is dropped on failure; the caller gets only the error.
  if (Status s = json::Decode(text, name, out); !s) return Fail(s.error());
  return out;
}

}  // namespace

Result<Instance> ParseInstance(std::string_view json) { return DecodeRecord<Instance>(json, "Instance"); }
Result<Tag> ParseTag(std::string_view json) { return DecodeRecord<Tag>(json, "Tag"); }
Result<Point> ParsePoint(std::string_view json) { return DecodeRecord<Point>(json, "Point"); }

}  // namespace rowcast::entity
