// Text forms of values and records for log lines: "%v" (a value in its
// default form) and "%+v" (a record with its field names), as the driver's
// log texts show them.
//
//   value        %v form
//   null         <nil>
//   bool         true, false
//   integers     base-10 digits
//   floats       shortest text that reads back the same; exponent form
//                below 1e-4 and from 1e21 (1e-05, 1.5e+21)
//   text         as it is
//   bytes, list  [a b c]
//   map          map[k1:v1 k2:v2]
//   time         RFC 3339 in local time, with its fraction
//
// Records are written as {Name:value Name:value ...}; an absent optional as
// <nil>, a present one as &value. Settings records (also inside tables) show
// their password and data-source name masked, and the values that records
// carry show the mask for every map member named like a password. Inside a
// table, settings with a resolved data source show its back-end name as
// DriverName and its name as DataSourceName.
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sdk/base/value.h"
#include "sdk/entity/entity.h"
#include "sqldriver/models/models.h"

namespace rowcast::models {

std::string FormatValue(const rowcast::Value& value);
// Appends FormatValue(value) to `out`.
void AppendValue(std::string& out, const rowcast::Value& value);

std::string FormatSettings(const Settings& settings);
std::string FormatTables(const std::vector<Table>& tables);
std::string FormatPoint(const entity::Point& point);
// Appends FormatPoint(point) to `out`.
void AppendPoint(std::string& out, const entity::Point& point);

// A sample as a format argument: formats as FormatPoint, through a buffer the
// thread keeps instead of a string of its own, and only when the record is
// written, e.g. log.Infof("发送数据:{}", PointText{point}).
struct PointText {
  const entity::Point& point;
};

// The tables as a format argument: formats as FormatTables, straight into
// the record, e.g. log.Infof("表设备配置:{}", TablesText{tables}).
struct TablesText {
  const std::vector<Table>& tables;
};

}  // namespace rowcast::models

template <>
struct fmt::formatter<rowcast::models::TablesText> : fmt::formatter<std::string_view> {
  auto format(const rowcast::models::TablesText& t, format_context& ctx) const -> decltype(ctx.out());
};

template <>
struct fmt::formatter<rowcast::models::PointText> : fmt::formatter<std::string_view> {
  auto format(const rowcast::models::PointText& p, format_context& ctx) const -> decltype(ctx.out());
};
