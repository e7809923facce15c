#include "sqldriver/models/models.h"

#include <array>
#include <climits>

#include <fmt/format.h>

#include "sdk/entity/json.h"
#include "sqldriver/models/masking.h"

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

// RFC 3986 path-segment escaping, as an Oracle URL's user and password need.
std::string PathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A port that does not fit the client libraries' range is handed on as -1,
// which every back end refuses, rather than wrapped to some other port.
int PortOf(std::int64_t port) { return port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port); }

}  // namespace

Result<Config> DecodeConfig(std::string_view document) { return DecodeFresh<Config>(document, "Config"); }

Result<Settings> DecodeSettings(std::string_view document) { return DecodeFresh<Settings>(document, "Settings"); }

namespace {

// The fields of a server reached by host and port.
sql::Endpoint ServerEndpoint(const Settings& s) {
  sql::Endpoint e;
  e.host = s.Ip;
  e.port = PortOf(s.Port);
  e.user = s.Username;
  e.password = s.Password;
  return e;
}

sql::Endpoint DatabaseServer(const Settings& s) {
  sql::Endpoint e = ServerEndpoint(s);
  e.database = s.DbName;
  return e;
}

// Every configured database kind, the one place that knows them. A new kind
// is one row here plus, for a new client library, one back end in sql/.
constexpr std::array kDatabaseKinds{
    DatabaseKind{
        .name = "mysql",
        .backend = "mysql",
        .dsn = [](const Settings& s) {
          return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8", s.Username, s.Password, s.Ip, s.Port, s.DbName);
        },
        .endpoint = DatabaseServer,
        .previewed = true,
    },
    DatabaseKind{
        .name = "sqlserver",
        .backend = "mssql",
        .dsn = [](const Settings& s) {
          return fmt::format("server={};port={};user id={};password={};database={};encrypt=disable", s.Ip, s.Port,
                             s.Username, s.Password, s.DbName);
        },
        .endpoint = DatabaseServer,
        .previewed = true,
    },
    DatabaseKind{
        .name = "postgres",
        .backend = "postgres",
        .dsn = [](const Settings& s) {
          return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", s.Ip, s.Port,
                             s.Username, s.Password, s.DbName);
        },
        .endpoint = DatabaseServer,
        .previewed = true,
    },
    DatabaseKind{
        .name = "oci8",
        .backend = "oracle",
        .dsn = [](const Settings& s) {
          return fmt::format("oracle://{}:{}@{}:{}/{}", PathEscape(s.Username), PathEscape(s.Password), s.Ip, s.Port,
                             s.ServerName);
        },
        .endpoint = [](const Settings& s) {
          sql::Endpoint e = ServerEndpoint(s);
          e.service = s.ServerName;
          return e;
        },
        .previewed = true,
    },
    DatabaseKind{
        .name = "sqlite3",
        .backend = "sqlite3",
        .dsn = [](const Settings& s) { return s.Filepath; },
        .endpoint = [](const Settings& s) {
          sql::Endpoint e;
          e.file = s.Filepath;
          return e;
        },
        .previewed = true,
    },
    DatabaseKind{
        .name = "access",
        .backend = "odbc",
        .dsn = [](const Settings& s) {
          return fmt::format("DRIVER={{{}}};DBQ={};UID={};PWD={};", s.Driver, s.Dbq, s.Username, s.Password);
        },
        .endpoint = [](const Settings& s) {
          sql::Endpoint e;
          e.odbc_driver = s.Driver;
          e.file = s.Dbq;
          e.user = s.Username;
          e.password = s.Password;
          return e;
        },
        .previewed = false,
    },
};

}  // namespace

const DatabaseKind* DatabaseKindOf(std::string_view name) {
  for (const DatabaseKind& kind : kDatabaseKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

DataSourceInfo GetDataSourceInfo(const Settings& s) {
  const DatabaseKind* kind = DatabaseKindOf(s.DriverName);
  if (kind == nullptr) return {};
  return {std::string(kind->backend), kind->dsn(s)};
}

std::optional<sql::Endpoint> EndpointOf(const Settings& s) {
  const DatabaseKind* kind = DatabaseKindOf(s.DriverName);
  if (kind == nullptr) return std::nullopt;
  return kind->endpoint(s);
}

namespace {

// Writes the data source that `source` names into `target`.
void ResolveInto(Settings& target, const Settings& source) {
  DataSourceInfo info = GetDataSourceInfo(source);
  const bool known = !info.driverName.empty();
  target.Endpoint = known ? EndpointOf(source) : std::nullopt;
  target.MaskedDataSourceName = known ? GetDataSourceInfo(Masked(source)).dataSourceName : "";
  target.DriverName = std::move(info.driverName);
  target.DataSourceName = std::move(info.dataSourceName);
}

void ResolveDevice(Device& device, const SharedText& table_id) {
  if (!device.DeviceConfig->Settings.DriverName.empty()) {
    Settings& s = device.DeviceConfig.Mutable().Settings;
    // A device's own database never inherits its table's period.
    if (s.Interval == 0) s.Interval = kDefaultInterval;
    ResolveInto(s, s);
  }
  device.Table = table_id;
}

void ResolveTable(Table& table, const Settings& instance) {
  Settings& s = table.DeviceConfig.Settings;
  if (s.LogicalUid.empty()) s.LogicalUid = instance.LogicalUid.empty() ? kDefaultLogicalUid : instance.LogicalUid;
  if (GetDataSourceInfo(s).driverName.empty()) {
    ResolveInto(s, instance);
  } else {
    ResolveInto(s, s);
  }
  if (s.Interval == 0) s.Interval = instance.Interval != 0 ? instance.Interval : kDefaultInterval;
  const SharedText table_id(table.Id);
  for (Device& device : table.Devices) ResolveDevice(device, table_id);
}

}  // namespace

Status Models2Devices(Config& config) {
  const Settings& instance = config.DeviceConfig.Settings;
  for (Table& table : config.Tables) {
    // A table without devices stays exactly as configured.
    if (table.Devices.empty()) continue;
    ResolveTable(table, instance);
  }
  return {};
}

Settings Masked(Settings settings) {
  if (!settings.Password.empty()) settings.Password = kPasswordMask;
  return settings;
}

PoolSource PoolSourceOf(const Settings& s) {
  std::string masked = s.Endpoint ? s.MaskedDataSourceName : MaskDsnText(s.DataSourceName);
  return {{s.DriverName, s.DataSourceName, s.Endpoint}, std::move(masked)};
}

PoolSource ResolvePoolSource(const Settings& s) {
  Settings resolved = s;
  ResolveInto(resolved, s);
  return PoolSourceOf(resolved);
}

}  // namespace rowcast::models
