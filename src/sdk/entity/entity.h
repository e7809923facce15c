// Driver records: the plain data that the driver host and a driver exchange
// (samples, tags, alarms, commands, events, run logs, table data), the reply
// envelope of the request streams and the data message published per sample.
//
// The records have no behaviour; conversion, publishing and the streams give
// them meaning. Their JSON forms live in sdk/entity/json.h.
//
// Absence: a field that may be absent is a std::optional, and absent is not
// the same as zero or empty. This covers optional numbers, truth values and
// records, and every list and map: std::nullopt is written as JSON null,
// while a present but empty list or map is written as [] or {}. An any-value
// (rowcast::Value) is absent when it holds null.
//
// Records are passed by value and never changed by their receiver; a const
// record may be shared between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/value.h"
#include "sdk/entity/text_enum.h"

namespace rowcast::entity {

// ---------------------------------------------------------------------------
// Enumerations (text types; any other text is accepted and matches none).

// How the conditions of a Range are read.
using RangeMethod = TextEnum<struct RangeMethodTag>;
inline constexpr RangeMethod::Constant RangeMethodValid{"valid"};      // they describe valid values
inline constexpr RangeMethod::Constant RangeMethodInvalid{"invalid"};  // they describe invalid values

// What is published in place of an invalid value.
using Active = TextEnum<struct ActiveTag>;
inline constexpr Active::Constant ActiveFixed{"fixed"};
inline constexpr Active::Constant ActiveLatest{"latest"};
inline constexpr Active::Constant ActiveDiscard{"discard"};
inline constexpr Active::Constant ActiveBoundary{"boundary"};

// Whether the rejected value is published beside its replacement.
using InvalidAction = TextEnum<struct InvalidActionTag>;
inline constexpr InvalidAction::Constant InvalidActionSave{"save"};

// Which quantity a RangeCondition tests.
using ConditionMode = TextEnum<struct ConditionModeTag>;
inline constexpr ConditionMode::Constant ConditionModeNumber{"number"};  // the value itself
inline constexpr ConditionMode::Constant ConditionModeRate{"rate"};      // change in percent of the previous value
inline constexpr ConditionMode::Constant ConditionModeDelta{"delta"};    // difference to the previous value

// Which test a RangeCondition applies.
using Condition = TextEnum<struct ConditionTag>;
inline constexpr Condition::Constant ConditionRange{"range"};
inline constexpr Condition::Constant ConditionGreater{"greater"};
inline constexpr Condition::Constant ConditionLess{"less"};

// Alarm processing state and status: carried through unchanged.
using WarnProcessed = TextEnum<struct WarnProcessedTag>;
using WarnStatus = TextEnum<struct WarnStatusTag>;

// A map from text to text, keys in ascending byte order.
using TextMap = std::map<std::string, std::string, std::less<>>;

// ---------------------------------------------------------------------------
// Data points and samples.

// Linear scaling between a raw range and an engineering range.
struct TagValue {
  std::optional<double> MinValue;  // engineering value of MinRaw
  std::optional<double> MaxValue;  // engineering value of MaxRaw
  std::optional<double> MinRaw;    // low end of the raw range
  std::optional<double> MaxRaw;    // high end of the raw range

  bool operator==(const TagValue&) const = default;
};

// One condition of a validity check.
struct RangeCondition {
  ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;  // lower bound of a "range" test
  std::optional<double> MaxValue;  // upper bound of a "range" test
  std::optional<double> Value;     // threshold of a "greater" or "less" test
  bool DefaultCondition = false;   // its bounds serve Active "boundary"
  std::string InvalidType;         // label of a value it marks invalid (method "invalid")

  bool operator==(const RangeCondition&) const = default;
};

// Validity check of a data point and what to publish for an invalid value.
struct Range {
  RangeMethod Method;              // consulted only when MinValue or MaxValue is absent
  std::optional<double> MinValue;  // simple check: lower bound
  std::optional<double> MaxValue;  // simple check: upper bound
  std::optional<std::vector<RangeCondition>> Conditions;  // tested in list order
  entity::Active Active;
  std::optional<double> FixedValue;  // replacement for Active "fixed"
  entity::InvalidAction InvalidAction;

  bool operator==(const Range&) const = default;
};

// Description texts of Tag's ID and Name for schema tools.
inline constexpr std::string_view kTagIDDescription = "ID";
inline constexpr std::string_view kTagNameDescription = "自定义名称";

// One data point definition with its conversion settings.
struct Tag {
  std::string ID;    // data point id: the key of its value in published messages
  std::string Name;  // display name
  std::optional<entity::TagValue> TagValue;
  std::optional<std::int32_t> Fixed;  // decimal places to round to
  std::optional<double> Mod;          // factor applied last
  std::optional<entity::Range> Range;

  bool operator==(const Tag&) const = default;
};

// One data point and its sampled value (null: no value).
struct Field {
  entity::Tag Tag;
  rowcast::Value Value;

  bool operator==(const Field&) const = default;
};

// One sample of one device, handed by a driver to the host.
struct Point {
  std::string Table;  // table id; empty: the host looks it up
  std::string ID;     // device id
  std::string CID;    // copied unchanged into the published message
  std::optional<std::vector<Field>> Fields;
  std::int64_t UnixTime = 0;  // milliseconds since the Unix epoch; 0: time of publishing
  std::optional<TextMap> FieldTypes;

  bool operator==(const Point&) const = default;
};

// The published values of one sample by key, always in ascending byte order
// of the keys, so that encoding walks it in order and needs no sorting.
// Set replaces the value of a key already present. Kept as a sorted vector:
// a message has a handful of keys, and a flat array is cheaper to fill and to
// walk than a tree.
class FieldMap {
 public:
  using Entry = std::pair<std::string, rowcast::Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  FieldMap() = default;
  FieldMap(std::initializer_list<Entry> entries);

  void Set(std::string key, rowcast::Value value);
  // The value under `key`, or nullptr.
  const rowcast::Value* Find(std::string_view key) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool operator==(const FieldMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The data message published for one sample.
struct WritePoint {
  std::string ID;      // device id
  std::string CID;     // the sample's CID
  std::string Source;  // always "device"
  FieldMap Fields;
  std::int64_t UnixTime = 0;  // milliseconds since the Unix epoch
  std::optional<TextMap> FieldTypes;

  bool operator==(const WritePoint&) const = default;
};

// ---------------------------------------------------------------------------
// Alarms.

// A data point with its value inside alarms; its JSON object holds the tag's
// fields and "value" side by side.
struct WarnTag : Tag {
  rowcast::Value Value;

  bool operator==(const WarnTag&) const = default;
};

// A reference to a table.
struct Table {
  std::string ID;

  bool operator==(const Table&) const = default;
};

// One record of a table.
struct TableData {
  std::string TableID;
  std::string ID;
  std::optional<rowcast::Map> Data;

  bool operator==(const TableData&) const = default;
};

// An alarm raised by a driver.
struct Warn {
  std::string ID;
  std::string TableId;      // empty: the host looks it up
  std::string TableDataId;  // device id
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;  // JSON key "type"
  WarnProcessed Processed;
  std::optional<rowcast::Time> Time;  // absent: time of publishing
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;

  bool operator==(const Warn&) const = default;
};

// The alarm as published.
struct WarnSend {
  std::string ID;
  entity::Table Table;
  entity::TableData TableData;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  std::string Time;  // RFC 3339 with seconds and zone offset
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;

  bool operator==(const WarnSend&) const = default;
};

struct WarnRecoveryData {
  std::optional<rowcast::Time> Time;  // JSON key "recoveryTime"; absent: time of publishing
  std::optional<std::vector<WarnTag>> Fields;  // JSON key "recoveryFields"

  bool operator==(const WarnRecoveryData&) const = default;
};

// The end of one or more alarms, raised by a driver.
struct WarnRecovery {
  std::optional<std::vector<std::string>> ID;  // ids of the alarms that ended
  WarnRecoveryData Data;

  bool operator==(const WarnRecovery&) const = default;
};

struct WarnRecoveryDataSend {
  std::string Time;  // JSON key "recoveryTime", as WarnSend's Time
  std::optional<std::vector<WarnTag>> Fields;  // JSON key "recoveryFields"

  bool operator==(const WarnRecoveryDataSend&) const = default;
};

// The end of alarms as published.
struct WarnRecoverySend {
  std::optional<std::vector<std::string>> ID;
  WarnRecoveryDataSend Data;

  bool operator==(const WarnRecoverySend&) const = default;
};

// ---------------------------------------------------------------------------
// Platform requests and commands.

// A driver event forwarded to the platform.
struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  std::int64_t UnixTime = 0;
  rowcast::Value Data;

  bool operator==(const Event&) const = default;
};

// One entry of a command's run log.
struct Log {
  std::string SerialNo;
  std::string Status;
  std::int64_t UnixTime = 0;
  std::string Desc;

  bool operator==(const Log&) const = default;
};

// A command for one device; the body exactly as the platform sent it.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  Bytes Command;

  bool operator==(const entity::Command&) const = default;
};

// A command for several devices.
struct BatchCommand {
  std::string Table;
  std::optional<std::vector<std::string>> Ids;
  std::string SerialNo;
  Bytes Command;

  bool operator==(const BatchCommand&) const = default;
};

// ---------------------------------------------------------------------------
// The host's own reading of a Start configuration.

// A reference to a device.
struct Device {
  std::string Id;

  bool operator==(const Device&) const = default;
};

// One table of an Instance, with the devices the instance reads from it
// (distinct from the reference record Table). Once named `table`.
struct InstanceTable {
  std::string Id;
  std::optional<std::vector<Device>> Devices;

  bool operator==(const InstanceTable&) const = default;
};

struct Instance {
  std::string ID;
  std::optional<bool> Debug;  // true: debug level; false: info level; absent: unchanged
  std::string GroupId;        // not empty: replaces the host's group id
  std::optional<std::vector<InstanceTable>> Tables;

  bool operator==(const Instance&) const = default;
};

// The reply envelope of every stream reply.
struct GrpcResult {
  std::int64_t Code = 0;  // 200 on success, 400 on failure
  std::string Error;      // "" on success
  rowcast::Value Result;  // the driver's result on success, null otherwise

  bool operator==(const GrpcResult&) const = default;
};

}  // namespace rowcast::entity
