// models: the driver-instance configuration — the records the platform's
// configuration document is decoded into. Completing a decoded
// configuration and naming its data sources is sources/' work; what it
// finds is kept beside the settings it came from (ResolvedSource).
//
// Decoding follows the system's JSON reading rules (sdk/base/json_reader.h):
// keys match without regard to letter case, unknown keys are ignored, a
// missing key leaves the zero value, and a value of the wrong kind is an
// error. Every decode fills a fresh record: nothing of an earlier document
// can survive into a later one.
//
// The records are plain data. Once resolved, a configuration is shared
// read-only by the jobs scheduled from it, so a later configuration never
// changes a record under a running job. A configured device costs little:
// its table id is the table's own text, shared, and its own block under
// "device" is made only when the document has one.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/json_reader.h"
#include "sdk/base/value.h"
#include "sdk/entity/entity.h"
#include "sqldriver/models/incremental.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::models {

// Description texts for schema tools.
inline constexpr std::string_view kCommandIdDescription = "用于确认消息";
inline constexpr std::string_view kDeviceConfigCommandsDescription = "命令";
inline constexpr std::string_view kOpValueDescription = "值";
inline constexpr std::string_view kOpBufferDescription = "配置无，用于批量读取";
inline constexpr std::string_view kOpErrDescription = "配置无，用于批量读取";
inline constexpr std::string_view kTagValueDescription = "配置无，值";
inline constexpr std::string_view kSettingsModelDescription = "配置无,用于存储modelId";
inline constexpr std::string_view kSettingsDataSourceNameDescription = "原版本,现无此配置,自行拼接";
inline constexpr std::string_view kSettingsMaxOpenConnsDescription = "(非必填)最大链接数";
inline constexpr std::string_view kSettingsMaxIdleConnsDescription = "(非必填)最大空闲链接数";
inline constexpr std::string_view kSettingsDriverDescription =
    "eg:Microsoft Access Driver (*.mdb, *.accdb) or Microsoft Access Driver (*.mdb) or Microsoft Access Driver "
    "(*.accdb)";
inline constexpr std::string_view kSettingsDbqDescription = "数据库名";
inline constexpr std::string_view kSettingsIntervalDescription = "采集周期*秒";
inline constexpr std::string_view kSettingsValueDescription = "表默认值，用于写入命令";
inline constexpr std::string_view kSettingsModelValueDescription = "配置无,用于计算,表中写入时默认值";

// The id column a table job matches rows by when none is configured.
inline constexpr std::string_view kDefaultLogicalUid = "deviceId";
// The polling period, in seconds, when none is configured.
inline constexpr std::int64_t kDefaultInterval = 5;

// A text that many records carry alike (a device's table id), held once and
// shared by copies. Reads as the empty text until set.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

Status Read(const json::Document& j, const json::Path& path, SharedText& out);

// A record held out of line and made only when the document has it; an
// absent one reads as the zero record. Copies are deep.
template <class T>
class Sparse {
 public:
  Sparse() = default;
  Sparse(const Sparse& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Sparse& operator=(const Sparse& o) {
    p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Sparse(Sparse&&) noexcept = default;
  Sparse& operator=(Sparse&&) noexcept = default;

  const T& operator*() const { return p_ ? *p_ : Zero(); }
  const T* operator->() const { return &**this; }
  // The record, made (zero) when absent.
  T& Mutable() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  static const T& Zero() {
    static const T zero;
    return zero;
  }
  std::unique_ptr<T> p_;
};

// null leaves the record absent, as it leaves any record as it was.
template <class T>
Status Read(const json::Document& j, const json::Path& path, Sparse<T>& out) {
  if (j.is_null()) return {};
  return json::Read(j, path, out.Mutable());
}

// One operation of a command; stored, never acted upon.
struct Op {
  std::string DataType;
  rowcast::Value Value;
  std::string Param;
  Bytes Buffer;
  std::string Err;
};

// A configured command; stored, never acted upon.
struct Command {
  std::string Id;
  std::string Name;
  std::vector<Op> Ops;
  Map Params;
};

// Database settings of the instance, a table or a device.
struct Settings {
  std::string Model;
  std::string DriverName;  // configured kind ("mysql", "sqlserver", ...)
  std::string Username;
  std::string Password;
  std::string Ip;
  std::int64_t Port = 0;
  std::string DbName;
  std::string Filepath;
  std::string ServerName;
  std::string LogicalUid;      // result column holding the device id
  std::string DataSourceName;  // as configured; resolution assembles its own
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  std::string Sql;
  std::string Driver;  // ODBC driver name (Access)
  std::string Dbq;     // database file (Access)
  std::int64_t Interval = 0;  // seconds
  rowcast::Value Value;
  rowcast::Value ModelValue;
  // "incremental": the history-table block as its JSON text (incremental.h);
  // read beside the described members, so the text forms of the settings
  // stay as they were for every table.
  RawJson Incremental;
};

// A data point as the driver configures it: the host's tag plus the column
// it is read from and an optional text mapping.
struct Tag : entity::Tag {
  std::string ColumnName;
  std::string SourceValue;
  std::string TargetValue;
  std::string DataType;
  rowcast::Value Value;
};

// The data source that a table or device reads from, as resolution
// (sources/resolve.h) found it. Logs show `source.backend` where they name
// the settings' DriverName and `maskedDsn` where they name DataSourceName.
struct ResolvedSource {
  // The name of the kind the name was assembled for ("driverName", the row's
  // name in sources/kinds.h); empty when the settings name no known kind or
  // were kept as configured.
  std::string kind{};
  // Back-end name, data-source name and, when the name was assembled, the
  // fields it was assembled from, which a pool then connects from.
  sql::DataSource source;
  std::string maskedDsn;  // source.dsn with its password masked

  // The pool key: back-end name directly followed by the data-source name.
  std::string Key() const { return source.backend + source.dsn; }
  std::string MaskedKey() const { return source.backend + maskedDsn; }
};

// The block under "device" of the instance, a table and a device.
struct DeviceConfig {
  std::vector<models::Tag> Tags;
  std::vector<models::Command> Commands;
  models::Settings Settings;
  // Not part of the document: set by resolution where it assembled or
  // cleared the data source; absent where the settings stand as configured.
  std::optional<ResolvedSource> Source;
};

struct Device {
  std::string Id;
  SharedText Table;  // set to the owning table's Id by sources::ResolveConfig
  Sparse<models::DeviceConfig> DeviceConfig;
};

struct Table {
  std::string Id;
  std::string Project;
  models::DeviceConfig DeviceConfig;
  std::vector<Device> Devices;
};

// The whole configuration document.
struct Config {
  std::string ID;
  std::string Name;
  std::string DriverType;
  models::DeviceConfig DeviceConfig;
  std::vector<Table> Tables;
};

void BindJson(json::ObjectReader& r, Op& v);
void BindJson(json::ObjectReader& r, Command& v);
void BindJson(json::ObjectReader& r, Settings& v);
void BindJson(json::ObjectReader& r, Tag& v);
void BindJson(json::ObjectReader& r, DeviceConfig& v);
void BindJson(json::ObjectReader& r, Device& v);
void BindJson(json::ObjectReader& r, Table& v);
void BindJson(json::ObjectReader& r, Config& v);

// A fresh Config decoded from `document`; fails on text that is not JSON or
// on a value of the wrong kind.
Result<Config> DecodeConfig(std::string_view document);
// A fresh Settings decoded from `document` (the connection test's request).
Result<Settings> DecodeSettings(std::string_view document);

}  // namespace rowcast::models
