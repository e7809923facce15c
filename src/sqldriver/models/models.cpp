#include "sqldriver/models/models.h"

#include "sdk/entity/json.h"
#include "sqldriver/models/describe.h"

namespace rowcast::models {

Status Read(const json::Document& j, const json::Path& path, SharedText& out) {
  // null succeeds without touching `out`, so a text it already holds stays.
  if (j.is_null()) return {};
  std::string text;
  // Read into a local first, so a failed read leaves `out` unchanged.
  if (Status s = json::Read(j, path, text); !s) return s;
  out = SharedText(std::move(text));
  return {};
}

using entity::BindDescribed;

void BindJson(json::ObjectReader& r, Op& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Command& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Settings& v) {
  BindDescribed(r, v);
  r.Field("incremental", v.Incremental);
}
void BindJson(json::ObjectReader& r, Tag& v) {
  entity::BindJson(r, static_cast<entity::Tag&>(v));
  BindDescribed(r, v);
}
void BindJson(json::ObjectReader& r, DeviceConfig& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Device& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Table& v) { BindDescribed(r, v); }
void BindJson(json::ObjectReader& r, Config& v) { BindDescribed(r, v); }

namespace {

template <class T>
Result<T> DecodeFresh(std::string_view document, std::string_view name) {
  T out;
  // On failure the partly filled record is dropped and only the error returned.
  if (Status s = json::Decode(document, name, out); !s) return Fail(s.error());
  return out;
}

}  // namespace

Result<Config> DecodeConfig(std::string_view document) { return DecodeFresh<Config>(document, "Config"); }

Result<Settings> DecodeSettings(std::string_view document) { return DecodeFresh<Settings>(document, "Settings"); }

}  // namespace rowcast::models
