#include "sdk/base/json_reader.h"

#include <cmath>
#include <deque>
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
std::string_view KindOf(const Document& j) {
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

namespace {

Error KindError(std::string_view kind, const Path& path, std::string_view type) {
  if (path.is_root()) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", kind, path.ToString()));
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, path.ToString(), type));
}

}  // namespace

Error TypeError(const Document& value, const Path& path, std::string_view type) {
  return KindError(KindOf(value), path, type);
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

namespace detail {
namespace {

// How many items each array of `text` holds, in the order the arrays open.
// Only values that begin count, so a malformed list does not count more
// items than its text shows; the parser finds out what is malformed.
std::vector<std::uint32_t> ArrayItemCounts(std::string_view text) {
  constexpr std::size_t kObject = SIZE_MAX;
  std::vector<std::uint32_t> counts;
  std::vector<std::size_t> open;  // of each container open here: its entry in counts, or kObject
  bool expect_item = false;       // after an array's '[' or ','
  const auto count_item = [&] {
    if (expect_item) ++counts[open.back()];
    expect_item = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        count_item();
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
        count_item();
        open.push_back(counts.size());
        counts.push_back(0);
        expect_item = true;
        break;
      case '{':
        count_item();
        open.push_back(kObject);
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        expect_item = false;
        break;
      case ',': expect_item = !open.empty() && open.back() != kObject; break;
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      default: count_item(); break;
    }
  }
  return counts;
}

// Reads the parser's events into a target. Containers being read sit on a
// stack of frames; a value that is not read (an unknown key, a value of the
// wrong kind) is skipped, and a leaf's structured value is gathered into a
// small tree for its Read overload.
class StreamReader : public nlohmann::json_sax<Document> {
 public:
  StreamReader(std::string_view type_name, Target root, std::vector<std::uint32_t> array_items)
      : root_path_(type_name), root_(root), array_items_(std::move(array_items)) {}

  Status kinds() const { return first_; }
  const std::string& syntax_error() const { return syntax_error_; }

  bool null() override { return Scalar(Document()); }
  bool boolean(bool v) override { return Scalar(Document(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(Document(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Document(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Document(v)); }
  bool string(string_t& v) override { return Scalar(Document(std::move(v))); }
  bool binary(binary_t&) override { return Scalar(Document()); }  // text JSON has none

  bool start_object(std::size_t) override { return Start(Document::object()); }
  bool start_array(std::size_t) override {
    ++arrays_begun_;
    return Start(Document::array());
  }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  bool key(string_t& key) override {
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::kRecord: top.field = top.reader.Find(key); break;
      case Frame::kMap:
      case Frame::kTree: top.key = std::move(key); break;
      case Frame::kList:
      case Frame::kSkip: break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error_ = ParserMessage(e);
    return false;
  }

 private:
  struct Frame {
    enum Kind { kRecord, kList, kMap, kTree, kSkip };
    Frame(Kind k, Target t, const Path& p) : kind(k), target(t), path(p) {}

    Kind kind;
    Target target;
    Path path;
    ObjectReader reader;                          // kRecord
    const ObjectReader::Binding* field = nullptr;  // kRecord: the field of the current key
    std::string key;                              // kMap, kTree: the current key
    Document tree;                                // kTree: the value gathered so far
    std::vector<Document*> open;                  // kTree: its containers still open
    int depth = 0;                                // kSkip: containers still open
  };

  // Where the next value goes, with its path: nullptr target when it is skipped.
  struct Place {
    Target target;
    Path path;
  };

  Place Next() {
    if (frames_.empty()) return {root_, root_path_};
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::kRecord:
        if (top.field == nullptr) return {{}, top.path};
        return {{top.field->target, top.field->stream}, Path(top.path, top.field->key)};
      case Frame::kList: return {top.target.ops->item(top.target.ptr), top.path};
      case Frame::kMap: return {top.target.ops->entry(top.target.ptr, top.key), Path(top.path, top.key)};
      default: return {{}, top.path};
    }
  }

  void Note(Status s) {
    if (!s && first_) first_ = std::move(s);
  }

  // A scalar, or a container's opening as an empty `value`: read it into
  // the target it belongs to.
  bool Scalar(Document value) {
    if (!frames_.empty() && frames_.back().kind == Frame::kTree) return AddToTree(std::move(value), false);
    if (!frames_.empty() && frames_.back().kind == Frame::kSkip) return true;
    Place place = Next();
    Target t = Unwrap(place.target, value.is_null());
    if (t.ops == nullptr) return true;
    switch (t.ops->shape) {
      case Shape::kLeaf: Note(t.ops->read(value, place.path, t.ptr)); break;
      case Shape::kOptional: t.ops->clear(t.ptr); break;
      case Shape::kRecord:
        if (!value.is_null()) Note(Fail(KindError(KindOf(value), place.path, "object")));
        break;
      case Shape::kList:
      case Shape::kMap:
        if (value.is_null()) t.ops->clear(t.ptr);
        else Note(Fail(KindError(KindOf(value), place.path, t.ops->shape == Shape::kList ? "array" : "object")));
        break;
    }
    return true;
  }

  // An optional that receives a value reads it into its engaged value.
  static Target Unwrap(Target t, bool null) {
    while (t.ops != nullptr && t.ops->shape == Shape::kOptional && !null) t = t.ops->item(t.ptr);
    return t;
  }

  bool Start(Document empty) {
    if (!frames_.empty() && frames_.back().kind == Frame::kTree) return AddToTree(std::move(empty), true);
    if (!frames_.empty() && frames_.back().kind == Frame::kSkip) {
      ++frames_.back().depth;
      return true;
    }
    Place place = Next();
    const bool object = empty.is_object();
    Target t = Unwrap(place.target, false);
    if (t.ops == nullptr) return Push(Frame::kSkip, t, place.path);
    switch (t.ops->shape) {
      case Shape::kRecord:
        if (object) return Push(Frame::kRecord, t, place.path);
        break;
      case Shape::kList:
        if (!object) {
          t.ops->clear(t.ptr);
          if (arrays_begun_ <= array_items_.size()) t.ops->reserve(t.ptr, array_items_[arrays_begun_ - 1]);
          return Push(Frame::kList, t, place.path);
        }
        break;
      case Shape::kMap:
        t.ops->clear(t.ptr);
        if (object) return Push(Frame::kMap, t, place.path);
        break;
      case Shape::kLeaf: {
        Push(Frame::kTree, t, place.path);
        Frame& tree = frames_.back();
        tree.tree = std::move(empty);
        tree.open.push_back(&tree.tree);
        return true;
      }
      case Shape::kOptional: break;  // unwrapped above
    }
    Note(Fail(KindError(KindOf(empty), place.path, t.ops->shape == Shape::kList ? "array" : "object")));
    return Push(Frame::kSkip, t, place.path);
  }

  bool Push(Frame::Kind kind, Target t, const Path& path) {
    Frame& f = frames_.emplace_back(kind, t, path);
    if (kind == Frame::kRecord) t.ops->bind(f.reader, t.ptr);
    if (kind == Frame::kSkip) f.depth = 1;
    return true;
  }

  bool End() {
    Frame& top = frames_.back();
    if (top.kind == Frame::kSkip && --top.depth > 0) return true;
    if (top.kind == Frame::kTree) {
      top.open.pop_back();
      if (!top.open.empty()) return true;
      Note(top.target.ops->read(top.tree, top.path, top.target.ptr));
    }
    frames_.pop_back();
    return true;
  }

  // Adds a value to the tree being gathered; a container stays open.
  bool AddToTree(Document value, bool container) {
    Frame& top = frames_.back();
    Document& parent = *top.open.back();
    Document* added = nullptr;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      added = &parent.back();
    } else {
      added = &(parent[top.key] = std::move(value));
    }
    if (container) top.open.push_back(added);
    return true;
  }

  const Path root_path_;
  const Target root_;
  const std::vector<std::uint32_t> array_items_;  // of each array of the text, in order
  std::size_t arrays_begun_ = 0;
  // A deque: frames refer to their parents' paths, which must not move.
  std::deque<Frame> frames_;
  Status first_;
  std::string syntax_error_;
};

}  // namespace

Result<Status> Stream(std::string_view text, std::string_view type_name, Target root) {
  const std::string replaced = utf8::Valid(text) ? std::string() : ReplaceInvalidUtf8(text);
  if (!replaced.empty()) text = replaced;
  StreamReader reader(type_name, root, ArrayItemCounts(text));
  if (!Document::sax_parse(text, &reader)) return Fail(reader.syntax_error());
  return reader.kinds();
}

}  // namespace detail
}  // namespace rowcast::json
