#include "sdk/entity/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "sdk/entity/short_decimal.h"

namespace rowcast::entity {
namespace {

// Small helpers so that each record's writer reads as its key table.

void Put(JsonWriter& w, std::string_view key, const std::string& v) {
  w.Key(key);
  w.String(v);
}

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
template <class T>
void PutRecord(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v) WriteJson(w, *v);
  else w.Null();
}

template <class T>
void PutRecord(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  WriteJson(w, v);
}

void WriteItem(JsonWriter& w, const std::string& v) { w.String(v); }
template <class T>
void WriteItem(JsonWriter& w, const T& v) { WriteJson(w, v); }

template <class T>
void PutList(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& v) {
  w.Key(key);
  if (!v) return w.Null();
  w.BeginArray();
  for (const auto& item : *v) WriteItem(w, item);
  w.EndArray();
}

// The JSON text of a double whose shortest form is an integer below 2^53 or
// a short decimal (FindShortDecimal), within the plain-notation range of the
// writer; 0 for every other value, which the writer then formats (and
// rejects, when not finite). Most published values take this path, which
// costs a fraction of the general shortest-digits algorithm.
std::size_t FormatShortDouble(double v, char (&buf)[48]) {
  const double a = std::fabs(v);
  if (!(a >= 1e-6 && a < 1e21)) return 0;
  if (a < 9007199254740992.0 && v == static_cast<double>(static_cast<std::int64_t>(v))) {
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v)).ptr - buf);
  }
  std::optional<ShortDecimal> d = FindShortDecimal(v);
  if (!d) return 0;
  char digits[24];
  const std::uint64_t magnitude =
      d->coefficient < 0 ? 0 - static_cast<std::uint64_t>(d->coefficient) : static_cast<std::uint64_t>(d->coefficient);
  const auto len = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  const auto k = static_cast<std::size_t>(d->fraction_digits);
  char* p = buf;
  if (v < 0) *p++ = '-';
  if (len > k) {
    std::memcpy(p, digits, len - k);
    p += len - k;
    *p++ = '.';
    std::memcpy(p, digits + len - k, k);
    p += k;
  } else {
    *p++ = '0';
    *p++ = '.';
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
  if (const double* d = v.get_if<double>()) {
    char buf[48];
    if (std::size_t n = FormatShortDouble(*d, buf)) return w.Raw(std::string_view(buf, n));
  }
  w.Value(v);
}

// The six tag keys, without braces: shared by Tag and the flat WarnTag.
void WriteTagMembers(JsonWriter& w, const Tag& v) {
  Put(w, "id", v.ID);
  Put(w, "name", v.Name);
  PutRecord(w, "tagValue", v.TagValue);
  Put(w, "fixed", v.Fixed);
  Put(w, "mod", v.Mod);
  PutRecord(w, "range", v.Range);
}

}  // namespace

// ---------------------------------------------------------------------------
// FieldMap

FieldMap::FieldMap(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& [key, value] : entries) Set(key, value);
}

void FieldMap::Set(std::string key, rowcast::Value value) {
  // Values usually arrive in tag order, which is often already key order:
  // check the end first.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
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
  return &it->second;
}

// ---------------------------------------------------------------------------
// Writers

void WriteJson(JsonWriter& w, const TagValue& v) {
  w.BeginObject();
  Put(w, "minValue", v.MinValue);
  Put(w, "maxValue", v.MaxValue);
  Put(w, "minRaw", v.MinRaw);
  Put(w, "maxRaw", v.MaxRaw);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RangeCondition& v) {
  w.BeginObject();
  Put(w, "mode", v.Mode);
  Put(w, "condition", v.Condition);
  Put(w, "minValue", v.MinValue);
  Put(w, "maxValue", v.MaxValue);
  Put(w, "value", v.Value);
  Put(w, "defaultCondition", v.DefaultCondition);
  Put(w, "invalidType", v.InvalidType);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Range& v) {
  w.BeginObject();
  Put(w, "method", v.Method);
  Put(w, "minValue", v.MinValue);
  Put(w, "maxValue", v.MaxValue);
  PutList(w, "conditions", v.Conditions);
  Put(w, "active", v.Active);
  Put(w, "fixedValue", v.FixedValue);
  Put(w, "invalidAction", v.InvalidAction);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Tag& v) {
  w.BeginObject();
  WriteTagMembers(w, v);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Field& v) {
  w.BeginObject();
  PutRecord(w, "tag", v.Tag);
  Put(w, "value", v.Value);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Point& v) {
  w.BeginObject();
  Put(w, "table", v.Table);
  Put(w, "id", v.ID);
  Put(w, "cid", v.CID);
  PutList(w, "fields", v.Fields);
  Put(w, "time", v.UnixTime);
  Put(w, "fieldTypes", v.FieldTypes);
  w.EndObject();
}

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
  static const std::optional<TextMap> kAbsent;
  WriteDataMessage(
      w, v.ID, v.CID, v.Source, [&] { for (const FieldMap::Entry* e : v.Fields) PutPublished(w, e->first, e->second); },
      v.UnixTime, v.FieldTypes != nullptr ? *v.FieldTypes : kAbsent);
}

void WriteJson(JsonWriter& w, const WarnTag& v) {
  w.BeginObject();
  WriteTagMembers(w, v);
  Put(w, "value", v.Value);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Table& v) {
  w.BeginObject();
  Put(w, "id", v.ID);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TableData& v) {
  w.BeginObject();
  Put(w, "table", v.TableID);
  Put(w, "id", v.ID);
  Put(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Warn& v) {
  w.BeginObject();
  Put(w, "id", v.ID);
  Put(w, "tableId", v.TableId);
  Put(w, "tableDataId", v.TableDataId);
  Put(w, "level", v.Level);
  Put(w, "ruleid", v.Ruleid);
  PutList(w, "fields", v.Fields);
  PutList(w, "type", v.WarningType);
  Put(w, "processed", v.Processed);
  Put(w, "time", v.Time);
  Put(w, "alert", v.Alert);
  Put(w, "status", v.Status);
  Put(w, "handle", v.Handle);
  Put(w, "desc", v.Desc);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WarnSend& v) {
  w.BeginObject();
  Put(w, "id", v.ID);
  PutRecord(w, "table", v.Table);
  PutRecord(w, "tableData", v.TableData);
  Put(w, "level", v.Level);
  Put(w, "ruleid", v.Ruleid);
  PutList(w, "fields", v.Fields);
  PutList(w, "type", v.WarningType);
  Put(w, "processed", v.Processed);
  Put(w, "time", v.Time);
  Put(w, "alert", v.Alert);
  Put(w, "status", v.Status);
  Put(w, "handle", v.Handle);
  Put(w, "desc", v.Desc);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WarnRecoveryData& v) {
  w.BeginObject();
  Put(w, "recoveryTime", v.Time);
  PutList(w, "recoveryFields", v.Fields);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WarnRecovery& v) {
  w.BeginObject();
  PutList(w, "id", v.ID);
  PutRecord(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WarnRecoveryDataSend& v) {
  w.BeginObject();
  Put(w, "recoveryTime", v.Time);
  PutList(w, "recoveryFields", v.Fields);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WarnRecoverySend& v) {
  w.BeginObject();
  PutList(w, "id", v.ID);
  PutRecord(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Event& v) {
  w.BeginObject();
  Put(w, "table", v.Table);
  Put(w, "id", v.ID);
  Put(w, "eventId", v.EventID);
  Put(w, "time", v.UnixTime);
  Put(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Log& v) {
  w.BeginObject();
  Put(w, "serialNo", v.SerialNo);
  Put(w, "status", v.Status);
  Put(w, "time", v.UnixTime);
  Put(w, "desc", v.Desc);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Command& v) {
  w.BeginObject();
  Put(w, "table", v.Table);
  Put(w, "id", v.Id);
  Put(w, "serialNo", v.SerialNo);
  Put(w, "command", v.Command);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const BatchCommand& v) {
  w.BeginObject();
  Put(w, "table", v.Table);
  PutList(w, "ids", v.Ids);
  Put(w, "serialNo", v.SerialNo);
  Put(w, "command", v.Command);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Device& v) {
  w.BeginObject();
  Put(w, "id", v.Id);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const table& v) {
  w.BeginObject();
  Put(w, "id", v.Id);
  PutList(w, "devices", v.Devices);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Instance& v) {
  w.BeginObject();
  Put(w, "id", v.ID);
  Put(w, "debug", v.Debug);
  Put(w, "groupId", v.GroupId);
  PutList(w, "tables", v.Tables);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const GrpcResult& v) {
  w.BeginObject();
  Put(w, "code", v.Code);
  Put(w, "error", v.Error);
  Put(w, "result", v.Result);
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Readers

void BindJson(json::ObjectReader& r, TagValue& v) {
  r.Field("minValue", v.MinValue);
  r.Field("maxValue", v.MaxValue);
  r.Field("minRaw", v.MinRaw);
  r.Field("maxRaw", v.MaxRaw);
}

void BindJson(json::ObjectReader& r, RangeCondition& v) {
  r.Field("mode", v.Mode);
  r.Field("condition", v.Condition);
  r.Field("minValue", v.MinValue);
  r.Field("maxValue", v.MaxValue);
  r.Field("value", v.Value);
  r.Field("defaultCondition", v.DefaultCondition);
  r.Field("invalidType", v.InvalidType);
}

void BindJson(json::ObjectReader& r, Range& v) {
  r.Field("method", v.Method);
  r.Field("minValue", v.MinValue);
  r.Field("maxValue", v.MaxValue);
  r.Field("conditions", v.Conditions);
  r.Field("active", v.Active);
  r.Field("fixedValue", v.FixedValue);
  r.Field("invalidAction", v.InvalidAction);
}

void BindJson(json::ObjectReader& r, Tag& v) {
  r.Field("id", v.ID);
  r.Field("name", v.Name);
  r.Field("tagValue", v.TagValue);
  r.Field("fixed", v.Fixed);
  r.Field("mod", v.Mod);
  r.Field("range", v.Range);
}

void BindJson(json::ObjectReader& r, Field& v) {
  r.Field("tag", v.Tag);
  r.Field("value", v.Value);
}

void BindJson(json::ObjectReader& r, Point& v) {
  r.Field("table", v.Table);
  r.Field("id", v.ID);
  r.Field("cid", v.CID);
  r.Field("fields", v.Fields);
  r.Field("time", v.UnixTime);
  r.Field("fieldTypes", v.FieldTypes);
}

void BindJson(json::ObjectReader& r, Device& v) { r.Field("id", v.Id); }

void BindJson(json::ObjectReader& r, table& v) {
  r.Field("id", v.Id);
  r.Field("devices", v.Devices);
}

void BindJson(json::ObjectReader& r, Instance& v) {
  r.Field("id", v.ID);
  r.Field("debug", v.Debug);
  r.Field("groupId", v.GroupId);
  r.Field("tables", v.Tables);
}

namespace {

template <class T>
Result<T> DecodeRecord(std::string_view text, std::string_view name) {
  T out;
  if (Status s = json::Decode(text, name, out); !s) return Fail(s.error());
  return out;
}

}  // namespace

Result<Instance> ParseInstance(std::string_view json) { return DecodeRecord<Instance>(json, "Instance"); }
Result<Tag> ParseTag(std::string_view json) { return DecodeRecord<Tag>(json, "Tag"); }
Result<Point> ParsePoint(std::string_view json) { return DecodeRecord<Point>(json, "Point"); }

}  // namespace rowcast::entity
