#include "sqldriver/models/models.h"

#include "sdk/entity/json.h"

namespace rowcast::models {

Status Read(const json::Document& j, const json::Path& path, SharedText& out) {
  if (j.is_null()) return {};
  std::string text;
  if (Status s = json::Read(j, path, text); !s) return s;
  out = SharedText(std::move(text));
  return {};
}

void BindJson(json::ObjectReader& r, Op& v) {
  r.Field("dataType", v.DataType);
  r.Field("Value", v.Value);
  r.Field("param", v.Param);
  r.Field("buffer", v.Buffer);
  r.Field("err", v.Err);
}

void BindJson(json::ObjectReader& r, Command& v) {
  r.Field("id", v.Id);
  r.Field("name", v.Name);
  r.Field("ops", v.Ops);
  r.Field("params", v.Params);
}

void BindJson(json::ObjectReader& r, Settings& v) {
  r.Field("Model", v.Model);
  r.Field("driverName", v.DriverName);
  r.Field("username", v.Username);
  r.Field("password", v.Password);
  r.Field("ip", v.Ip);
  r.Field("port", v.Port);
  r.Field("dbName", v.DbName);
  r.Field("filepath", v.Filepath);
  r.Field("serverName", v.ServerName);
  r.Field("logicalUid", v.LogicalUid);
  r.Field("dataSourceName", v.DataSourceName);
  r.Field("maxOpenConns", v.MaxOpenConns);
  r.Field("maxIdleConns", v.MaxIdleConns);
  r.Field("sql", v.Sql);
  r.Field("driver", v.Driver);
  r.Field("dbq", v.Dbq);
  r.Field("interval", v.Interval);
  r.Field("value", v.Value);
  r.Field("ModelValue", v.ModelValue);
}

void BindJson(json::ObjectReader& r, Tag& v) {
  entity::BindJson(r, static_cast<entity::Tag&>(v));
  r.Field("columnName", v.ColumnName);
  r.Field("sourceValue", v.SourceValue);
  r.Field("targetValue", v.TargetValue);
  r.Field("dataType", v.DataType);
  r.Field("Value", v.Value);
}

void BindJson(json::ObjectReader& r, DeviceConfig& v) {
  r.Field("tags", v.Tags);
  r.Field("commands", v.Commands);
  r.Field("settings", v.Settings);
}

void BindJson(json::ObjectReader& r, Device& v) {
  r.Field("id", v.Id);
  r.Field("table", v.Table);
  r.Field("device", v.DeviceConfig);
}

void BindJson(json::ObjectReader& r, Table& v) {
  r.Field("id", v.Id);
  r.Field("project", v.Project);
  r.Field("device", v.DeviceConfig);
  r.Field("devices", v.Devices);
}

void BindJson(json::ObjectReader& r, Config& v) {
  r.Field("id", v.ID);
  r.Field("name", v.Name);
  r.Field("driverType", v.DriverType);
  r.Field("device", v.DeviceConfig);
  r.Field("tables", v.Tables);
}

namespace {

template <class T>
Result<T> DecodeFresh(std::string_view document, std::string_view name) {
  T out;
  if (Status s = json::Decode(document, name, out); !s) return Fail(s.error());
  return out;
}

}  // namespace

Result<Config> DecodeConfig(std::string_view document) { return DecodeFresh<Config>(document, "Config"); }

Result<Settings> DecodeSettings(std::string_view document) { return DecodeFresh<Settings>(document, "Settings"); }

}  // namespace rowcast::models
