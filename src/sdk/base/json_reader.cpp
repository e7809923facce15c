#include "sdk/base/json_reader.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "sdk/base/ascii.h"
#include "sdk/base/utf8.h"

namespace rowcast::json {
namespace {

// Deeper any-values are refused: converting and later destroying them recurses
// once per level, and the stack of a task thread must not be at their mercy.
constexpr int kMaxDepth = 1000;


// Each byte that does not start a valid sequence becomes U+FFFD; the JSON
// parser rejects such bytes, while peers' JSON is read with them replaced.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::Decode(s, i).size;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The parser's message without its "[json.exception.parse_error.101] " tag
// and without the input it quotes ("...; last read: '<text>'", "number
// overflow parsing '<text>'"): that text may be a password, and the message
// may reach a log or a reply. The position and the kind of the fault stay.
std::string ParserMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  for (std::string_view quote : {"; last read: '", " parsing '"}) {
    if (auto at = what.find(quote); at != std::string_view::npos) what = what.substr(0, at);
  }
  return std::string(what);
}

// The kind of `j` as type errors name it; never any of its content.
std::string KindOf(const Document& j) {
  switch (j.type()) {
    case Document::value_t::null: return "null";
    case Document::value_t::boolean: return "bool";
    case Document::value_t::string: return "string";
    case Document::value_t::array: return "array";
    case Document::value_t::object: return "object";
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned:
    case Document::value_t::number_float: return "number";  // not its digits: they may be a password
    default: return "value";
  }
}

Result<rowcast::Value> ToValueAt(const Document& j, int depth) {
  if (depth > kMaxDepth) return Fail("json: exceeded max depth");
  switch (j.type()) {
    case Document::value_t::boolean: return rowcast::Value(j.get<bool>());
    case Document::value_t::number_integer: return rowcast::Value(static_cast<double>(j.get<std::int64_t>()));
    case Document::value_t::number_unsigned: return rowcast::Value(static_cast<double>(j.get<std::uint64_t>()));
    case Document::value_t::number_float: return rowcast::Value(j.get<double>());
    case Document::value_t::string: return rowcast::Value(j.get_ref<const std::string&>());
    case Document::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const auto& item : j) {
        auto v = ToValueAt(item, depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return rowcast::Value(std::move(list));
    }
    case Document::value_t::object: {
      Map map;
      for (const auto& [key, item] : j.items()) {
        auto v = ToValueAt(item, depth + 1);
        if (!v) return v;
        map.insert_or_assign(key, std::move(*v));
      }
      return rowcast::Value(std::move(map));
    }
    default: return rowcast::Value();
  }
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped.
Result<Bytes> DecodeBase64(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  auto illegal = [](std::size_t at) { return Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    if (i + 4 > s.size()) return illegal(s.size());
    bool last = i + 4 == s.size();
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2 && (k == 3 || s[i + 3] == '=')) {
        ++pad;
        n <<= 6;
        continue;
      }
      int d = Base64Digit(c);
      if (d < 0 || pad > 0) return illegal(i + k);
      n = (n << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

template <class Int>
Status ReadInteger(const Document& j, const Path& path, Int& out, std::string_view type) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return Fail(TypeError(j, path, type));
    out = static_cast<Int>(u);
    return {};
  }
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        return Fail(TypeError(j, path, type));
      }
    } else {
      if (i < 0) return Fail(TypeError(j, path, type));
    }
    out = static_cast<Int>(i);
    return {};
  }
  // A fraction or an exponent ("1.0", "1e2") does not make an integer.
  return Fail(TypeError(j, path, type));
}

}  // namespace

Result<Document> Parse(std::string_view text) {
  try {
    if (utf8::Valid(text)) return Document::parse(text);
    return Document::parse(ReplaceInvalidUtf8(text));
  } catch (const std::exception& e) {
    return Fail(ParserMessage(e));
  }
}

std::string Path::ToString() const {
  if (parent_ == nullptr) return std::string(name_);
  std::string out = parent_->ToString();
  out += '.';
  out += name_;
  return out;
}

Error TypeError(const Document& value, const Path& path, std::string_view type) {
  if (path.is_root()) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", KindOf(value), path.ToString()));
  }
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(value), path.ToString(), type));
}

Result<rowcast::Value> ToValue(const Document& value) { return ToValueAt(value, 0); }

Status Read(const Document& j, const Path& path, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Fail(TypeError(j, path, "string"));
  out = j.get_ref<const std::string&>();
  return {};
}

Status Read(const Document& j, const Path& path, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return Fail(TypeError(j, path, "bool"));
  out = j.get<bool>();
  return {};
}

Status Read(const Document& j, const Path& path, std::int32_t& out) { return ReadInteger(j, path, out, "int32"); }
Status Read(const Document& j, const Path& path, std::int64_t& out) { return ReadInteger(j, path, out, "int64"); }
Status Read(const Document& j, const Path& path, std::uint64_t& out) { return ReadInteger(j, path, out, "uint64"); }

Status Read(const Document& j, const Path& path, double& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return Fail(TypeError(j, path, "float64"));
  out = j.get<double>();
  return {};
}

Status Read(const Document& j, const Path& /*path*/, rowcast::Value& out) {
  auto v = ToValue(j);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return {};
}

Status Read(const Document& j, const Path& path, Bytes& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_string()) return Fail(TypeError(j, path, "[]uint8"));
  auto bytes = DecodeBase64(j.get_ref<const std::string&>());
  if (!bytes) return Fail(bytes.error());
  out = std::move(*bytes);
  return {};
}

const ObjectReader::Binding* ObjectReader::Find(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields_) {
    if (ascii::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

Status ObjectReader::ReadObject(const Document& object, const Path& path) const {
  if (!object.is_object()) return Fail(TypeError(object, path, "object"));
  Status first;
  for (const auto& [key, item] : object.items()) {
    const Binding* field = Find(key);
    if (field == nullptr) continue;
    Status s = field->read(item, Path(path, field->key), field->target);
    if (!s && first) first = s;
  }
  return first;
}

}  // namespace rowcast::json
