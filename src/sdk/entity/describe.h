// The members of the driver records, described once: Describe(record, visit)
// calls visit(key, name, member) for every member in declaration order, with
// its JSON key and its field name (the name the text form of a log line
// shows). The JSON writer and reader and the text forms are each this one
// table with a visit of their own, so no two of them can disagree on a member.
//
// `record` may be const (writing) or not (reading). Pure templates.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "sdk/base/json_reader.h"
#include "sdk/entity/entity.h"

namespace rowcast::entity {

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <RecordOf<TagValue> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("minValue", "MinValue", v.MinValue);
  visit("maxValue", "MaxValue", v.MaxValue);
  visit("minRaw", "MinRaw", v.MinRaw);
  visit("maxRaw", "MaxRaw", v.MaxRaw);
}

template <RecordOf<RangeCondition> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("mode", "Mode", v.Mode);
  visit("condition", "Condition", v.Condition);
  visit("minValue", "MinValue", v.MinValue);
  visit("maxValue", "MaxValue", v.MaxValue);
  visit("value", "Value", v.Value);
  visit("defaultCondition", "DefaultCondition", v.DefaultCondition);
  visit("invalidType", "InvalidType", v.InvalidType);
}

template <RecordOf<Range> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("method", "Method", v.Method);
  visit("minValue", "MinValue", v.MinValue);
  visit("maxValue", "MaxValue", v.MaxValue);
  visit("conditions", "Conditions", v.Conditions);
  visit("active", "Active", v.Active);
  visit("fixedValue", "FixedValue", v.FixedValue);
  visit("invalidAction", "InvalidAction", v.InvalidAction);
}

// The six tag keys: Tag's own, and WarnTag's beside its value.
template <class R, class Visit>
  requires RecordOf<R, Tag> || RecordOf<R, WarnTag>
void Describe(R& v, Visit&& visit) {
  visit("id", "ID", v.ID);
  visit("name", "Name", v.Name);
  visit("tagValue", "TagValue", v.TagValue);
  visit("fixed", "Fixed", v.Fixed);
  visit("mod", "Mod", v.Mod);
  visit("range", "Range", v.Range);
  if constexpr (RecordOf<R, WarnTag>) visit("value", "Value", v.Value);
}

template <RecordOf<Field> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("tag", "Tag", v.Tag);
  visit("value", "Value", v.Value);
}

template <RecordOf<Point> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("table", "Table", v.Table);
  visit("id", "ID", v.ID);
  visit("cid", "CID", v.CID);
  visit("fields", "Fields", v.Fields);
  visit("time", "UnixTime", v.UnixTime);
  visit("fieldTypes", "FieldTypes", v.FieldTypes);
}

template <RecordOf<Table> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("id", "ID", v.ID);
}

template <RecordOf<TableData> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("table", "TableID", v.TableID);
  visit("id", "ID", v.ID);
  visit("data", "Data", v.Data);
}

// An alarm as raised (table and device as ids) or as published (as records).
template <class R, class Visit>
  requires RecordOf<R, Warn> || RecordOf<R, WarnSend>
void Describe(R& v, Visit&& visit) {
  visit("id", "ID", v.ID);
  if constexpr (RecordOf<R, Warn>) {
    visit("tableId", "TableId", v.TableId);
    visit("tableDataId", "TableDataId", v.TableDataId);
  } else {
    visit("table", "Table", v.Table);
    visit("tableData", "TableData", v.TableData);
  }
  visit("level", "Level", v.Level);
  visit("ruleid", "Ruleid", v.Ruleid);
  visit("fields", "Fields", v.Fields);
  visit("type", "WarningType", v.WarningType);
  visit("processed", "Processed", v.Processed);
  visit("time", "Time", v.Time);
  visit("alert", "Alert", v.Alert);
  visit("status", "Status", v.Status);
  visit("handle", "Handle", v.Handle);
  visit("desc", "Desc", v.Desc);
}

template <class R, class Visit>
  requires RecordOf<R, WarnRecoveryData> || RecordOf<R, WarnRecoveryDataSend>
void Describe(R& v, Visit&& visit) {
  visit("recoveryTime", "Time", v.Time);
  visit("recoveryFields", "Fields", v.Fields);
}

template <class R, class Visit>
  requires RecordOf<R, WarnRecovery> || RecordOf<R, WarnRecoverySend>
void Describe(R& v, Visit&& visit) {
  visit("id", "ID", v.ID);
  visit("data", "Data", v.Data);
}

template <RecordOf<Event> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("table", "Table", v.Table);
  visit("id", "ID", v.ID);
  visit("eventId", "EventID", v.EventID);
  visit("time", "UnixTime", v.UnixTime);
  visit("data", "Data", v.Data);
}

template <RecordOf<Log> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("serialNo", "SerialNo", v.SerialNo);
  visit("status", "Status", v.Status);
  visit("time", "UnixTime", v.UnixTime);
  visit("desc", "Desc", v.Desc);
}

template <RecordOf<Command> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("table", "Table", v.Table);
  visit("id", "Id", v.Id);
  visit("serialNo", "SerialNo", v.SerialNo);
  visit("command", "Command", v.Command);
}

template <RecordOf<BatchCommand> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("table", "Table", v.Table);
  visit("ids", "Ids", v.Ids);
  visit("serialNo", "SerialNo", v.SerialNo);
  visit("command", "Command", v.Command);
}

template <RecordOf<Device> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("id", "Id", v.Id);
}

template <RecordOf<InstanceTable> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("id", "Id", v.Id);
  visit("devices", "Devices", v.Devices);
}

template <RecordOf<Instance> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("id", "ID", v.ID);
  visit("debug", "Debug", v.Debug);
  visit("groupId", "GroupId", v.GroupId);
  visit("tables", "Tables", v.Tables);
}

template <RecordOf<GrpcResult> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("code", "Code", v.Code);
  visit("error", "Error", v.Error);
  visit("result", "Result", v.Result);
}

// Binds every described member of `v` under its key: the BindJson of a
// record that has a table here or beside its own records (models/describe.h).
template <class R>
void BindDescribed(json::ObjectReader& r, R& v) {
  Describe(v, [&r](std::string_view key, std::string_view, auto& member) { r.Field(key, member); });
}

}  // namespace rowcast::entity
