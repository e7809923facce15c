#include "sqldriver/models/text_form.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "sdk/base/float_text.h"
#include "sdk/base/time_format.h"
#include "sdk/entity/describe.h"
#include "sqldriver/models/describe.h"
#include "sqldriver/models/masking.h"

namespace rowcast::models {
namespace {

template <class F>
void AppendFloat(std::string& out, F v) {
  AppendShortestFloat(out, v, kValueTextFloat);
}

template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

template <class T>
void AppendOptional(std::string& out, const std::optional<T>& v);

enum class Passwords { kShown, kMasked };

// Whether the map member `key` holds a password to hide; an absent or empty
// one shows nothing anyway.
bool HidesPassword(std::string_view key, const rowcast::Value& item) {
  return IsPasswordKey(key) && item != rowcast::Value() && item != rowcast::Value("");
}

void AppendValueAs(std::string& out, const rowcast::Value& value, Passwords passwords);

// A value that a configuration record carries ("value", "params" ...): it may
// hold a login of its own, so members named like a password show the mask.
void AppendConfigValue(std::string& out, const rowcast::Value& value) {
  AppendValueAs(out, value, Passwords::kMasked);
}

template <class R>
void AppendRecord(std::string& out, const R& record);

void AppendItem(std::string& out, double v) { AppendFloat(out, v); }
void AppendItem(std::string& out, std::int32_t v) { AppendInteger(out, v); }
void AppendItem(std::string& out, const entity::TagValue& v) { AppendRecord(out, v); }
void AppendItem(std::string& out, const entity::Range& v) { AppendRecord(out, v); }
void AppendItem(std::string& out, const entity::RangeCondition& v) { AppendRecord(out, v); }
void AppendItem(std::string& out, const entity::Field& v) { AppendRecord(out, v); }
void AppendItem(std::string& out, const entity::TextMap& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
}

template <class T>
void AppendItem(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendItem(out, list[i]);
  }
  out += ']';
}

template <class T>
void AppendOptional(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "<nil>";
    return;
  }
  out += '&';
  AppendItem(out, *v);
}

// One member as the "%+v" form shows it, by member type.
void AppendMember(std::string& out, const std::string& v) { out += v; }
void AppendMember(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendMember(std::string& out, std::int64_t v) { AppendInteger(out, v); }
void AppendMember(std::string& out, const rowcast::Value& v) { AppendValue(out, v); }
template <class EnumTag>
void AppendMember(std::string& out, const entity::TextEnum<EnumTag>& v) {
  out += v.str();
}
template <class T>
void AppendMember(std::string& out, const std::optional<T>& v) {
  AppendOptional(out, v);
}
// A sample's fields and field types show as empty when absent, not as <nil>.
void AppendMember(std::string& out, const std::optional<std::vector<entity::Field>>& v) {
  if (v) AppendItem(out, *v);
  else out += "[]";
}
void AppendMember(std::string& out, const std::optional<entity::TextMap>& v) {
  if (v) AppendItem(out, *v);
  else out += "map[]";
}
// A tag without settings, as most are, written straight: the text its
// description gives it, without walking the description for every sample.
void AppendMember(std::string& out, const entity::Tag& v) {
  if (v.TagValue || v.Fixed || v.Mod || v.Range) return AppendRecord(out, v);
  out += "{ID:";
  out += v.ID;
  out += " Name:";
  out += v.Name;
  out += " TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>}";
}

// A driver record as {Name:value Name:value ...}, its members as the record
// describes them (sdk/entity/describe.h).
template <class R>
void AppendRecord(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  entity::Describe(record, [&out, &first](std::string_view, std::string_view name, const auto& member) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    AppendMember(out, member);
  });
  out += '}';
}

// The instance records, their members written from their descriptions
// (models/describe.h). Values that they carry ("value", "params" ...) show
// the mask for members named like a password; Op's buffer shows plainly.

void AppendConfig(std::string& out, const Op& v);
void AppendConfig(std::string& out, const Command& v);
void AppendConfig(std::string& out, const Tag& v);
void AppendConfig(std::string& out, const DeviceConfig& v);
void AppendConfig(std::string& out, const Device& v);

void AppendConfigMember(std::string& out, const std::string& v) { out += v; }
void AppendConfigMember(std::string& out, std::int64_t v) { AppendInteger(out, v); }
void AppendConfigMember(std::string& out, const rowcast::Value& v) { AppendConfigValue(out, v); }
void AppendConfigMember(std::string& out, const Map& v) { AppendConfigValue(out, v); }
void AppendConfigMember(std::string& out, const Bytes& v) { AppendValue(out, v); }
void AppendConfigMember(std::string& out, const SharedText& v) { out += v.str(); }
void AppendConfigMember(std::string& out, const DeviceConfig& v) { AppendConfig(out, v); }
void AppendConfigMember(std::string& out, const Sparse<DeviceConfig>& v) { AppendConfig(out, *v); }
template <class T>
void AppendConfigMember(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendConfig(out, list[i]);
  }
  out += ']';
}

// The members of `record` as "Name:value", separated by spaces (also from
// what `out` ends with, unless `first`). `append(name, member)` writes one
// value; AppendMembersOf passes every member to AppendConfigMember.
template <class R, class Append>
void AppendMembers(std::string& out, const R& record, bool first, Append&& append) {
  Describe(record, [&](std::string_view, std::string_view name, const auto& member) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    append(name, member);
  });
}

template <class R>
void AppendMembersOf(std::string& out, const R& record) {
  AppendMembers(out, record, true, [&out](std::string_view, const auto& member) { AppendConfigMember(out, member); });
}

template <class R>
void AppendDescribed(std::string& out, const R& record) {
  out += '{';
  AppendMembersOf(out, record);
  out += '}';
}

void AppendConfig(std::string& out, const Op& v) { AppendDescribed(out, v); }
void AppendConfig(std::string& out, const Command& v) { AppendDescribed(out, v); }
void AppendConfig(std::string& out, const Device& v) { AppendDescribed(out, v); }

// The host's tag shows as the member "Tag", before the members added to it.
void AppendConfig(std::string& out, const Tag& v) {
  out += "{Tag:";
  AppendRecord(out, static_cast<const entity::Tag&>(v));
  AppendMembers(out, v, false, [&out](std::string_view, const auto& member) { AppendConfigMember(out, member); });
  out += '}';
}

// Settings as the logs show them: the password masked and, where resolution
// found a data source, its back-end name in place of DriverName and its
// masked name in place of DataSourceName.
void AppendSettings(std::string& out, const Settings& s, const std::optional<ResolvedSource>& source) {
  out += '{';
  AppendMembers(out, s, true, [&](std::string_view name, const auto& member) {
    if (name == "Password") out += s.Password.empty() ? "" : kPasswordMask;
    else if (name == "DriverName") out += source ? source->source.backend : s.DriverName;
    else if (name == "DataSourceName") out += source ? source->maskedDsn : MaskDsnText(s.DataSourceName);
    else AppendConfigMember(out, member);
  });
  out += '}';
}

void AppendConfig(std::string& out, const DeviceConfig& d) {
  out += '{';
  AppendMembers(out, d, true, [&](std::string_view, const auto& member) {
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, Settings>) AppendSettings(out, member, d.Source);
    else AppendConfigMember(out, member);
  });
  out += '}';
}

// `drain(out)` is called after each device, so that a caller may hand on and
// clear what a large table has written so far.
template <class Drain>
void AppendTable(std::string& out, const Table& t, Drain drain) {
  out += '{';
  AppendMembers(out, t, true, [&](std::string_view, const auto& member) {
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::vector<Device>>) {
      out += '[';
      for (std::size_t i = 0; i < member.size(); ++i) {
        if (i) out += ' ';
        AppendConfig(out, member[i]);
        drain(out);
      }
      out += ']';
    } else {
      AppendConfigMember(out, member);
    }
  });
  out += '}';
}

template <class Drain>
void AppendTables(std::string& out, const std::vector<Table>& tables, Drain drain) {
  out += '[';
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) out += ' ';
    AppendTable(out, tables[i], drain);
  }
  out += ']';
}

template <class T>
void AppendNumber(std::string& out, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, v);
  } else {
    AppendInteger(out, +v);
  }
}

void AppendValueAs(std::string& out, const rowcast::Value& value, Passwords passwords) {
  std::visit(
      [&out, passwords](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_arithmetic_v<T>) {
          AppendNumber(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ' ';
            AppendInteger(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendRFC3339(out, v, TimeFraction::kTrimmed);
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ' ';
            AppendValueAs(out, v[i], passwords);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out += "map[";
          bool first = true;
          for (const auto& [k, item] : v) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            if (passwords == Passwords::kMasked && HidesPassword(k, item)) {
              out += kPasswordMask;
            } else {
              AppendValueAs(out, item, passwords);
            }
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Ref>) {
          out += '&';
          AppendValueAs(out, *v.target, passwords);
        }
      },
      value.storage());
}

}  // namespace

void AppendValue(std::string& out, const rowcast::Value& value) { AppendValueAs(out, value, Passwords::kShown); }

std::string FormatValue(const rowcast::Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string FormatSettings(const Settings& settings) {
  std::string out;
  AppendSettings(out, settings, std::nullopt);
  return out;
}

std::string FormatTables(const std::vector<Table>& tables) {
  std::string out;
  AppendTables(out, tables, [](std::string&) {});
  return out;
}

void AppendPoint(std::string& out, const entity::Point& p) { AppendRecord(out, p); }

std::string FormatPoint(const entity::Point& p) {
  std::string out;
  AppendPoint(out, p);
  return out;
}

}  // namespace rowcast::models

auto fmt::formatter<rowcast::models::PointText>::format(const rowcast::models::PointText& p, format_context& ctx) const
    -> decltype(ctx.out()) {
  // Built in a buffer this thread keeps, then copied once into the message:
  // logging a sample allocates nothing once the buffer has grown.
  thread_local std::string text;
  text.clear();
  rowcast::models::AppendPoint(text, p.point);
  return formatter<std::string_view>::format(text, ctx);
}

auto fmt::formatter<rowcast::models::TablesText>::format(const rowcast::models::TablesText& t,
                                                         format_context& ctx) const -> decltype(ctx.out()) {
  // A plant's configuration makes a text of some hundred bytes per device:
  // written into the message piece by piece instead of as a whole of its own.
  constexpr std::size_t kPiece = 64 * 1024;
  auto out = ctx.out();
  std::string piece;
  const auto drain = [&out](std::string& text) {
    if (text.size() < kPiece) return;
    out = fmt::format_to(out, "{}", std::string_view(text));
    text.clear();
  };
  rowcast::models::AppendTables(piece, t.tables, drain);
  return fmt::format_to(out, "{}", std::string_view(piece));
}
