// Alarms, alarm recoveries and driver log lines: what a driver hands the
// host besides samples, published as JSON on the queue.
//
//   WriteWarning           WarnSend          "warningStorage", project, table, device
//   WriteWarningRecovery   WarnRecoverySend  "warningUpdate", project, table, device
//   LogDebug .. LogError   log object        "logs", project, level word, table, device
//   Log                    log object        "logs", topic
//
// Alarm times are RFC 3339 with seconds and the local zone offset ("Z" in
// UTC); log lines carry the local "year-month-day hour:minute:second".
// Nothing here writes to the host's own log, and nothing is retried.
#include <chrono>
#include <string>
#include <vector>

#include "sdk/base/json_writer.h"
#include "sdk/base/time_format.h"
#include "sdk/entity/json.h"
#include "sdk/publish/publish_support.h"
#include "sdk/publish/publisher.h"

namespace rowcast::publish {
namespace {

Time Now() { return Time(std::chrono::system_clock::now()); }

// An alarm's time as published; the time of publishing when it has none.
std::string AlarmTime(const std::optional<Time>& t) {
  std::string out;
  AppendRFC3339(out, t.value_or(Now()), TimeFraction::kNone);
  return out;
}

entity::WarnSend AlarmMessage(const entity::Warn& w, const std::string& table) {
  entity::WarnSend send;
  send.ID = w.ID;
  send.Table.ID = table;
  send.TableData.ID = w.TableDataId;  // no table id and no data in the reference
  send.Level = w.Level;
  send.Ruleid = w.Ruleid;
  send.Fields = w.Fields;
  send.WarningType = w.WarningType;
  send.Processed = w.Processed;
  send.Time = AlarmTime(w.Time);
  send.Alert = w.Alert;
  send.Status = w.Status;
  send.Handle = w.Handle;
  send.Desc = w.Desc;
  return send;
}

// Publishes an encoded alarm or recovery under the deadline `timeout` (mq.timeout).
Status PublishAlarm(mq::MQ* mq, Duration timeout, const std::vector<std::string>& parts,
                    const Result<std::string>& json) {
  if (!json) return Fail(json.error());
  const PublishDeadline deadline(timeout);
  return PublishOn(mq, deadline.ctx(), parts, *json);
}

// Publishes {"message": <message>, "time": "<local time>"} with no deadline;
// encoding and queue failures are dropped.
void PublishLogLine(mq::MQ* mq, const std::vector<std::string>& parts, const Value& message) {
  std::string json;
  JsonWriter w(json);
  w.BeginObject();
  w.Key("message");
  w.Value(message);
  w.Key("time");
  w.String(FormatLocalDateTime(Now()));
  w.EndObject();
  if (!w.ok()) return;
  (void)PublishOn(mq, Context(), parts, json);
}

}  // namespace

Status Publisher::WriteWarning(const Context&, const entity::Warn& w) {
  std::string table = w.TableId;
  if (table.empty()) {
    Result<std::string> found = table_of_(w.TableDataId);
    if (!found) return Fail(found.error());
    table = std::move(*found);
  }
  if (w.TableDataId.empty()) return Fail("设备id为空");
  // A configuration may list a device under an empty table id.
  if (table.empty()) return Fail("表id为空");
  return PublishAlarm(mq_, settings_.Timeout, {"warningStorage", settings_.Project, table, w.TableDataId},
                      entity::ToJson(AlarmMessage(w, table)));
}

Status Publisher::WriteWarningRecovery(const Context&, const std::string& table, const std::string& id,
                                  const entity::WarnRecovery& w) {
  if (table.empty()) return Fail("表id为空");
  if (id.empty()) return Fail("设备id为空");
  if (!w.ID || w.ID->empty()) return Fail("报警id为空");
  entity::WarnRecoverySend send;
  send.ID = w.ID;
  send.Data.Time = AlarmTime(w.Data.Time);
  send.Data.Fields = w.Data.Fields;
  return PublishAlarm(mq_, settings_.Timeout, {"warningUpdate", settings_.Project, table, id}, entity::ToJson(send));
}

void Publisher::LogDebug(const std::string& table, const std::string& id, const Value& message) {
  PublishLogLine(mq_, {"logs", settings_.Project, "debug", table, id}, message);
}

void Publisher::LogInfo(const std::string& table, const std::string& id, const Value& message) {
  PublishLogLine(mq_, {"logs", settings_.Project, "info", table, id}, message);
}

void Publisher::LogWarn(const std::string& table, const std::string& id, const Value& message) {
  PublishLogLine(mq_, {"logs", settings_.Project, "warn", table, id}, message);
}

void Publisher::LogError(const std::string& table, const std::string& id, const Value& message) {
  PublishLogLine(mq_, {"logs", settings_.Project, "error", table, id}, message);
}

void Publisher::Log(const std::string& topic, const Value& message) {
  PublishLogLine(mq_, {"logs", topic}, message);
}

}  // namespace rowcast::publish
