// JSON reading: binds JSON documents to records the way every reader in this
// system treats its peers' JSON.
//
//  - Object keys match record fields without regard to ASCII letter case (an
//    exact match is preferred); keys the record lacks are ignored. When two
//    keys of one object select the same field, the later one wins.
//  - null leaves a text, number, truth value or record as it was, and makes an
//    optional, a list, a map or an any-value (rowcast::Value) absent.
//  - A value of the wrong kind is an error naming the field's path and type,
//    e.g. "json: cannot unmarshal string into field Instance.debug of type
//    bool". The other fields are still read; the first such error is returned.
//  - No error quotes the document: it may hold passwords, and errors reach
//    logs and replies.
//  - Any-values decode as numbers → double (float64), text, bool, list, map.
//  - Text with invalid UTF-8 bytes is read with each such byte as U+FFFD.
//
// A record opts in by declaring, in its own namespace,
//     void BindJson(rowcast::json::ObjectReader& r, MyRecord& rec);
// which registers its fields with r.Field("key", rec.Member). A record that
// embeds another registers the embedded record's fields on the same reader.
//
// Everything here is a pure function of its arguments; a Document may be read
// from several threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/base/error.h"
#include "sdk/base/value.h"

namespace rowcast::json {

// A parsed document. Objects keep their members in document order, which
// decides which of two keys differing only in case is read last.
using Document = nlohmann::ordered_json;

// Parses `text` as one JSON value. Errors carry the parser's explanation
// without the input it quotes, e.g. "parse error at line 1, column 7: syntax
// error while parsing value - invalid literal".
Result<Document> Parse(std::string_view text);

// Where a value sits in a document: the root record's name, then the keys
// that lead to it ("Instance.tables.devices.id"). Lives on the stack of the
// reading functions; a Path never outlives its parent.
class Path {
 public:
  explicit Path(std::string_view root) : parent_(nullptr), name_(root) {}
  Path(const Path& parent, std::string_view key) : parent_(&parent), name_(key) {}

  bool is_root() const { return parent_ == nullptr; }
  std::string ToString() const;

 private:
  const Path* parent_;
  std::string_view name_;
};

// The error for a JSON value of the wrong kind at `path`, expected `type`.
Error TypeError(const Document& value, const Path& path, std::string_view type);

// The any-value of a JSON value: null, bool, double, text, List or Map.
// Nesting deeper than 1000 levels fails ("json: exceeded max depth").
Result<rowcast::Value> ToValue(const Document& value);

class ObjectReader;

// A record type that binds its fields (see the file comment).
template <class T>
concept Bindable = requires(ObjectReader& r, T& rec) { BindJson(r, rec); };

namespace detail {

// How a document is read into a target of one type while it is parsed,
// without a tree of the whole document: records, lists, maps and optionals
// take the parser's events one by one; any other target (a leaf) gets the
// small tree of its own value and its Read overload.
enum class Shape { kRecord, kList, kMap, kOptional, kLeaf };

struct StreamOps;
struct Target {
  void* ptr;
  const StreamOps* ops;
};

struct StreamOps {
  Shape shape = Shape::kLeaf;
  void (*bind)(ObjectReader& reader, void* record) = nullptr;            // kRecord
  void (*clear)(void* target) = nullptr;                                 // kList, kMap, kOptional
  Target (*item)(void* target) = nullptr;                                // kList: a new last item; kOptional: the value
  void (*reserve)(void* target, std::size_t items) = nullptr;            // kList: room for that many items
  Target (*entry)(void* map, const std::string& key) = nullptr;          // kMap
  Status (*read)(const Document& j, const Path& path, void*) = nullptr;  // kLeaf
};

template <class T>
const StreamOps* StreamOpsOf();

// Parses `text` and reads it into `root` (named `type_name` in errors).
// Each list is sized for its items before they are read: a list of a
// hundred thousand records does not grow by doubling, which would briefly
// hold half as many again beside them.
// Fails on a syntax error, which may come after part of `root` was written;
// otherwise gives the first kind error, if any.
Result<Status> Stream(std::string_view text, std::string_view type_name, Target root);

}  // namespace detail

// Readers of one JSON value into one target, by target type.
Status Read(const Document& j, const Path& path, std::string& out);
Status Read(const Document& j, const Path& path, bool& out);
Status Read(const Document& j, const Path& path, std::int32_t& out);
Status Read(const Document& j, const Path& path, std::int64_t& out);
Status Read(const Document& j, const Path& path, std::uint64_t& out);
Status Read(const Document& j, const Path& path, double& out);
Status Read(const Document& j, const Path& path, rowcast::Value& out);
// A byte list is standard base64 text with padding.
Status Read(const Document& j, const Path& path, Bytes& out);
template <class T>
Status Read(const Document& j, const Path& path, std::optional<T>& out);
template <class T>
Status Read(const Document& j, const Path& path, std::vector<T>& out);
template <class T, class Compare>
Status Read(const Document& j, const Path& path, std::map<std::string, T, Compare>& out);
template <Bindable T>
Status Read(const Document& j, const Path& path, T& out);

// Collects the fields of one record, then reads a JSON object into them.
// The bound targets must outlive the reader; keys are not copied.
class ObjectReader {
 public:
  template <class T>
  void Field(std::string_view key, T& target) {
    fields_.push_back(Binding{key, &target, &ReadInto<T>, detail::StreamOpsOf<T>()});
  }

  // Reads the members of `object` (which must be a JSON object) into the
  // bound fields; see the file comment for the rules.
  Status ReadObject(const Document& object, const Path& path) const;

  using ReadFn = Status (*)(const Document&, const Path&, void*);
  struct Binding {
    std::string_view key;
    void* target;
    ReadFn read;
    const detail::StreamOps* stream;
  };

  // The field that a member named `key` is read into, or nullptr.
  const Binding* Find(std::string_view key) const;

 private:

  template <class T>
  static Status ReadInto(const Document& j, const Path& path, void* target) {
    return Read(j, path, *static_cast<T*>(target));
  }

  std::vector<Binding> fields_;
};

namespace detail {

template <class T>
struct ListTraits : std::false_type {};
template <class T>
struct ListTraits<std::vector<T>> : std::true_type {
  using Item = T;
};
template <class T>
struct MapTraits : std::false_type {};
template <class T, class Compare>
struct MapTraits<std::map<std::string, T, Compare>> : std::true_type {
  using Item = T;
};
template <class T>
struct OptionalTraits : std::false_type {};
template <class T>
struct OptionalTraits<std::optional<T>> : std::true_type {
  using Item = T;
};

template <class T>
T& As(void* p) {
  return *static_cast<T*>(p);
}

template <class T>
const StreamOps* StreamOpsOf() {
  if constexpr (Bindable<T>) {
    static constexpr StreamOps ops{.shape = Shape::kRecord,
                                   .bind = [](ObjectReader& r, void* p) { BindJson(r, As<T>(p)); }};
    return &ops;
  } else if constexpr (ListTraits<T>::value && !std::same_as<T, Bytes>) {
    using Item = typename ListTraits<T>::Item;
    static constexpr StreamOps ops{.shape = Shape::kList,
                                   .clear = [](void* p) { As<T>(p).clear(); },
                                   .item = [](void* p) { return Target{&As<T>(p).emplace_back(), StreamOpsOf<Item>()}; },
                                   .reserve = [](void* p, std::size_t n) { As<T>(p).reserve(n); }};
    return &ops;
  } else if constexpr (MapTraits<T>::value) {
    using Item = typename MapTraits<T>::Item;
    static constexpr StreamOps ops{
        .shape = Shape::kMap,
        .clear = [](void* p) { As<T>(p).clear(); },
        .entry = [](void* p, const std::string& key) { return Target{&As<T>(p)[key], StreamOpsOf<Item>()}; }};
    return &ops;
  } else if constexpr (OptionalTraits<T>::value) {
    using Item = typename OptionalTraits<T>::Item;
    static constexpr StreamOps ops{.shape = Shape::kOptional,
                                   .clear = [](void* p) { As<T>(p).reset(); },
                                   .item = [](void* p) {
                                     T& out = As<T>(p);
                                     if (!out) out.emplace();
                                     return Target{&*out, StreamOpsOf<Item>()};
                                   }};
    return &ops;
  } else {
    static constexpr StreamOps ops{
        .shape = Shape::kLeaf,
        .read = [](const Document& j, const Path& path, void* p) { return Read(j, path, As<T>(p)); }};
    return &ops;
  }
}

}  // namespace detail

template <class T>
Status Read(const Document& j, const Path& path, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return Read(j, path, *out);
}

template <class T>
Status Read(const Document& j, const Path& path, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return Fail(TypeError(j, path, "array"));
  out.clear();
  out.resize(j.size());
  Status first;
  for (std::size_t i = 0; i < j.size(); ++i) {
    Status s = Read(j[i], path, out[i]);
    if (!s && first) first = s;
  }
  return first;
}

template <class T, class Compare>
Status Read(const Document& j, const Path& path, std::map<std::string, T, Compare>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(TypeError(j, path, "object"));
  Status first;
  for (const auto& [key, item] : j.items()) {
    Status s = Read(item, Path(path, key), out[key]);
    if (!s && first) first = s;
  }
  return first;
}

template <Bindable T>
Status Read(const Document& j, const Path& path, T& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(TypeError(j, path, "object"));
  ObjectReader reader;
  BindJson(reader, out);
  return reader.ReadObject(j, path);
}

// Parses `text` and reads it into `out`, a record named `type_name` in errors.
// On a syntax error `out` is untouched; on a kind error the other fields are read.
// The document is read as it is parsed: no tree of it is built, so a large
// configuration costs little more than the records it fills.
template <class T>
Status Decode(std::string_view text, std::string_view type_name, T& out) {
  T read = out;
  Result<Status> kinds = detail::Stream(text, type_name, detail::Target{&read, detail::StreamOpsOf<T>()});
  if (!kinds) return Fail(kinds.error());
  out = std::move(read);
  return *kinds;
}

}  // namespace rowcast::json
