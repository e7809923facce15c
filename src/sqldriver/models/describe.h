// The members of the driver-instance records, described once:
// Describe(record, visit) calls visit(key, name, member) for every member in
// declaration order, with its JSON key and its field name (the name the text
// form of a log line shows). The JSON reader and the text forms are each this
// table with a visit of their own.
//
// A configured data point (Tag) embeds the host's tag: its own table lists
// only the members it adds; the reader and the text form put the embedded
// ones first (sdk/entity/describe.h). The resolved source of a DeviceConfig
// is not configured and has no entry.
//
// `record` may be const (writing) or not (reading). Pure templates.
#pragma once

#include "sdk/entity/describe.h"
#include "sqldriver/models/models.h"

namespace rowcast::models {

using entity::RecordOf;

template <RecordOf<Op> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("dataType", "DataType", v.DataType);
  visit("Value", "Value", v.Value);
  visit("param", "Param", v.Param);
  visit("buffer", "Buffer", v.Buffer);
  visit("err", "Err", v.Err);
}

template <RecordOf<Command> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("id", "Id", v.Id);
  visit("name", "Name", v.Name);
  visit("ops", "Ops", v.Ops);
  visit("params", "Params", v.Params);
}

template <RecordOf<Settings> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("Model", "Model", v.Model);
  visit("driverName", "DriverName", v.DriverName);
  visit("username", "Username", v.Username);
  visit("password", "Password", v.Password);
  visit("ip", "Ip", v.Ip);
  visit("port", "Port", v.Port);
  visit("dbName", "DbName", v.DbName);
  visit("filepath", "Filepath", v.Filepath);
  visit("serverName", "ServerName", v.ServerName);
  visit("logicalUid", "LogicalUid", v.LogicalUid);
  visit("dataSourceName", "DataSourceName", v.DataSourceName);
  visit("maxOpenConns", "MaxOpenConns", v.MaxOpenConns);
  visit("maxIdleConns", "MaxIdleConns", v.MaxIdleConns);
  visit("sql", "Sql", v.Sql);
  visit("driver", "Driver", v.Driver);
  visit("dbq", "Dbq", v.Dbq);
  visit("interval", "Interval", v.Interval);
  visit("value", "Value", v.Value);
  visit("ModelValue", "ModelValue", v.ModelValue);
}

// The members a configured data point adds to the host's tag.
template <RecordOf<Tag> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("columnName", "ColumnName", v.ColumnName);
  visit("sourceValue", "SourceValue", v.SourceValue);
  visit("targetValue", "TargetValue", v.TargetValue);
  visit("dataType", "DataType", v.DataType);
  visit("Value", "Value", v.Value);
}

template <RecordOf<DeviceConfig> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("tags", "Tags", v.Tags);
  visit("commands", "Commands", v.Commands);
  visit("settings", "Settings", v.Settings);
}

template <RecordOf<Device> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("id", "Id", v.Id);
  visit("table", "Table", v.Table);
  visit("device", "DeviceConfig", v.DeviceConfig);
}

template <RecordOf<Table> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("id", "Id", v.Id);
  visit("project", "Project", v.Project);
  visit("device", "DeviceConfig", v.DeviceConfig);
  visit("devices", "Devices", v.Devices);
}

template <RecordOf<Config> R, class Visit>
void Describe(R& v, Visit&& visit) {
  visit("id", "ID", v.ID);
  visit("name", "Name", v.Name);
  visit("driverType", "DriverType", v.DriverType);
  visit("device", "DeviceConfig", v.DeviceConfig);
  visit("tables", "Tables", v.Tables);
}

}  // namespace rowcast::models
