// JSON forms of the driver records.
//
// Writing follows the rules every peer of this system depends on: every field
// is written, in declaration order, under its key; absent values, lists and
// maps as null; map keys in ascending byte order; <, >, & and U+2028/U+2029
// escaped; invalid UTF-8 as U+FFFD; doubles in their shortest form (exponent
// only below 1e-6 and from 1e21); byte lists as base64. A NaN or infinity
// anywhere fails the whole encoding. WarnTag writes its tag's fields and
// "value" in one object; Field nests the tag under "tag".
//
// Reading (Instance, and the data point records Tag, TagValue, Range,
// RangeCondition, Field, Point, Device, InstanceTable) matches keys without regard to
// letter case and ignores unknown keys (sdk/base/json_reader.h). A record that
// embeds Tag at its top level calls BindJson(reader, tag) on its own reader.
//
// Pure functions; callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/json_reader.h"
#include "sdk/base/json_writer.h"
#include "sdk/entity/entity.h"

namespace rowcast::entity {

// ---------------------------------------------------------------------------
// Writing. Each writes one JSON value; check JsonWriter::ok() afterwards, or
// use ToJson / AppendJson, which do.

void WriteJson(JsonWriter& w, const TagValue& v);
void WriteJson(JsonWriter& w, const RangeCondition& v);
void WriteJson(JsonWriter& w, const Range& v);
void WriteJson(JsonWriter& w, const Tag& v);
void WriteJson(JsonWriter& w, const Field& v);
void WriteJson(JsonWriter& w, const Point& v);
void WriteJson(JsonWriter& w, const FieldMap& v);
void WriteJson(JsonWriter& w, const WritePoint& v);

// A data message whose fields are kept elsewhere, for a publisher that
// collects them in storage of its own: `Fields` points at them in ascending
// key order, each key once, as a FieldMap holds them. Written as the
// WritePoint with those members is.
struct WritePointView {
  std::string_view ID;
  std::string_view CID;
  std::string_view Source;
  std::span<const FieldMap::Entry* const> Fields;
  std::int64_t UnixTime = 0;
  const std::optional<TextMap>* FieldTypes = nullptr;  // null: absent
};
void WriteJson(JsonWriter& w, const WritePointView& v);
void WriteJson(JsonWriter& w, const WarnTag& v);
void WriteJson(JsonWriter& w, const Table& v);
void WriteJson(JsonWriter& w, const TableData& v);
void WriteJson(JsonWriter& w, const Warn& v);
void WriteJson(JsonWriter& w, const WarnSend& v);
void WriteJson(JsonWriter& w, const WarnRecoveryData& v);
void WriteJson(JsonWriter& w, const WarnRecovery& v);
void WriteJson(JsonWriter& w, const WarnRecoveryDataSend& v);
void WriteJson(JsonWriter& w, const WarnRecoverySend& v);
void WriteJson(JsonWriter& w, const Event& v);
void WriteJson(JsonWriter& w, const Log& v);
void WriteJson(JsonWriter& w, const Command& v);
void WriteJson(JsonWriter& w, const BatchCommand& v);
void WriteJson(JsonWriter& w, const Device& v);
void WriteJson(JsonWriter& w, const InstanceTable& v);
void WriteJson(JsonWriter& w, const Instance& v);
void WriteJson(JsonWriter& w, const GrpcResult& v);

template <class T>
concept JsonRecord = requires(JsonWriter& w, const T& v) { WriteJson(w, v); };

// Appends the JSON form of `record` to `out` (a buffer the caller may reuse).
// On failure (a value that is not finite) `out` is left as it was.
template <JsonRecord T>
Status AppendJson(std::string& out, const T& record) {
  const std::size_t size = out.size();
  JsonWriter w(out);
  WriteJson(w, record);
  if (!w.ok()) {
    out.resize(size);
    return Fail(*w.error());
  }
  return {};
}

// The JSON form of `record`, e.g. the bytes of a published message.
template <JsonRecord T>
Result<std::string> ToJson(const T& record) {
  std::string out;
  out.reserve(256);
  if (Status s = AppendJson(out, record); !s) return Fail(s.error());
  return out;
}

// ---------------------------------------------------------------------------
// Reading.

// The host's summary of a Start configuration. Fails on text that is not
// JSON, or on a known key whose value has the wrong kind.
Result<Instance> ParseInstance(std::string_view json);
// A data point definition, e.g. for tests and tools.
Result<Tag> ParseTag(std::string_view json);
Result<Point> ParsePoint(std::string_view json);

// Field bindings (see sdk/base/json_reader.h). BindJson for Tag registers the
// six tag keys, so an embedding record gets them at its own top level.
void BindJson(json::ObjectReader& r, TagValue& v);
void BindJson(json::ObjectReader& r, RangeCondition& v);
void BindJson(json::ObjectReader& r, Range& v);
void BindJson(json::ObjectReader& r, Tag& v);
void BindJson(json::ObjectReader& r, Field& v);
void BindJson(json::ObjectReader& r, Point& v);
void BindJson(json::ObjectReader& r, Device& v);
void BindJson(json::ObjectReader& r, InstanceTable& v);
void BindJson(json::ObjectReader& r, Instance& v);

// An enumeration is read from JSON text.
template <class EnumTag>
Status Read(const json::Document& j, const json::Path& path, TextEnum<EnumTag>& out) {
  std::string text;
  if (Status s = json::Read(j, path, text); !s) return s;
  if (!j.is_null()) out = TextEnum<EnumTag>(std::move(text));
  return {};
}

}  // namespace rowcast::entity
