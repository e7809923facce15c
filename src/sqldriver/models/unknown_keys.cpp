#include "sqldriver/models/unknown_keys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "sdk/base/ascii.h"
#include "sdk/base/nearest_name.h"
#include "sqldriver/models/describe.h"

namespace rowcast::models {
namespace {

using nlohmann::json;

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> : Unwrapped<T> {};
template <class T>
struct Unwrapped<Sparse<T>> : Unwrapped<T> {};

template <class T>
concept Described = requires(T& v) { Describe(v, [](const char*, const char*, auto&) {}); };

// The records a document is read into, as a tree of places: what each key
// of a record is read into, and what a list's items are. Built as the walk
// meets each place, once per walk.
struct Node;
using NodeMaker = std::unique_ptr<Node> (*)();

struct Node {
  enum class Kind { kOther, kRecord, kList };
  Kind kind = Kind::kOther;  // kOther: a leaf or free-form, not looked into
  std::vector<std::string> known;  // record: its keys as described, for the nearest one
  std::vector<std::string> extra;  // record: keys someone else reads
  std::map<std::string, NodeMaker, std::less<>> members;  // record: by key in lower case
  NodeMaker item = nullptr;                               // list: what each item is
  std::map<std::string, std::unique_ptr<Node>, std::less<>> built;  // children made so far

  Node* Child(const std::string& lower_key, NodeMaker make) {
    auto it = built.find(lower_key);
    if (it == built.end()) it = built.emplace(lower_key, make()).first;
    return it->second.get();
  }
  Node* Member(const std::string& lower_key) {
    const auto it = members.find(lower_key);
    return it == members.end() ? nullptr : Child(lower_key, it->second);
  }
  Node* Item() { return Child("", item); }
  bool IsExtra(std::string_view key) const {
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return ascii::EqualFold(e, key); });
  }
};

template <class T>
std::unique_ptr<Node> NodeOf();

template <class R>
void DescribeRecord(Node& node) {
  node.kind = Node::Kind::kRecord;
  R probe{};
  const auto visit = [&](const char* key, const char*, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    node.known.emplace_back(key);
    node.members.emplace(ascii::ToLower(key), &NodeOf<M>);
  };
  if constexpr (std::is_same_v<R, models::Tag>) entity::Describe(static_cast<entity::Tag&>(probe), visit);
  Describe(probe, visit);
  // Kept as its JSON text beside the described members and checked as a whole (incremental.h).
  if constexpr (std::is_same_v<R, models::Settings>) {
    node.extra.emplace_back("incremental");
    node.known.emplace_back("incremental");
  }
}

// What a member of type T is.
template <class T>
std::unique_ptr<Node> NodeOf() {
  using U = typename Unwrapped<T>::type;
  auto node = std::make_unique<Node>();
  if constexpr (Described<U>) {
    DescribeRecord<U>(*node);
  } else if constexpr (requires { typename U::value_type; } && !std::is_same_v<U, std::string> &&
                       requires(U& u) { u.push_back(std::declval<typename U::value_type>()); }) {
    using Item = typename U::value_type;
    if constexpr (Described<typename Unwrapped<Item>::type>) {
      node->kind = Node::Kind::kList;
      node->item = &NodeOf<Item>;
    }
  }
  return node;
}

// Walks the document's parse events against the records, without building
// a tree of the document: an instance of many devices is read once, in
// place. Keys of one object are reported in their sorted order, a repeated
// key by its last value, as a parsed tree of the document would give them.
class Walker final : public nlohmann::json_sax<json> {
 public:
  explicit Walker(Node& root) : root_(root) {}

  // The unknown keys once the whole document is walked; none for a document
  // that is no JSON object or no JSON at all.
  std::vector<UnknownKey> Take() { return ok_ ? std::move(result_) : std::vector<UnknownKey>{}; }

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(Node::Kind::kRecord); }
  bool start_array(std::size_t) override { return Open(Node::Kind::kList); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& key) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    ok_ = false;
    return false;
  }

 private:
  // An object or list being walked.
  struct Frame {
    Node* node = nullptr;  // null: its contents are not looked into
    std::size_t path_size = 0, pattern_size = 0;  // where its own place ends in path_ / pattern_
    std::size_t next_item = 0;                    // list: the next item's position
    std::string key;                              // record: the member being read
    std::optional<UnknownKey> key_unknown;        // record: that member's key, when unknown
    std::map<std::string, std::vector<UnknownKey>> by_key;  // record: what its members hold
    std::vector<UnknownKey> found;                           // list: what its items hold
  };

  // What the value that starts now is read into, with its place in path_ / pattern_.
  Node* NextValue();
  bool Scalar() {
    if (frames_.empty()) return true;  // a document of one value: nothing to say
    NextValue();
    Done({});
    return true;
  }
  bool Open(Node::Kind kind);
  bool Close();
  // The value just walked held `found`; its parent takes it.
  void Done(std::vector<UnknownKey> found);
  static void AddOnce(std::vector<UnknownKey>& to, UnknownKey key) {
    const bool seen = std::any_of(to.begin(), to.end(), [&](const UnknownKey& k) { return k.pattern == key.pattern; });
    if (!seen) to.push_back(std::move(key));
  }

  Node& root_;
  std::vector<Frame> frames_;
  std::string path_, pattern_;
  std::vector<UnknownKey> result_;
  bool ok_ = true;
  bool root_seen_ = false;
};

Node* Walker::NextValue() {
  Frame& parent = frames_.back();
  path_.resize(parent.path_size);
  pattern_.resize(parent.pattern_size);
  if (parent.node == nullptr) return nullptr;
  if (parent.node->kind == Node::Kind::kList) {
    path_ += "[" + std::to_string(parent.next_item++) + "]";
    pattern_ += "[]";
    return parent.node->Item();
  }
  // A record: key() placed the member and what it is read into.
  if (parent.key_unknown) return nullptr;
  if (!path_.empty()) path_ += '.';
  if (!pattern_.empty()) pattern_ += '.';
  path_ += parent.key;
  pattern_ += parent.key;
  return parent.node->Member(ascii::ToLower(parent.key));
}

bool Walker::key(string_t& key) {
  Frame& frame = frames_.back();
  frame.key = key;
  frame.key_unknown.reset();
  if (frame.node == nullptr) return true;
  const std::string lower = ascii::ToLower(key);
  if (frame.node->members.contains(lower) || frame.node->IsExtra(key)) return true;
  path_.resize(frame.path_size);
  pattern_.resize(frame.pattern_size);
  const std::string prefix = path_.empty() ? "" : path_ + ".";
  const std::string pattern_prefix = pattern_.empty() ? "" : pattern_ + ".";
  std::optional<std::string> nearest = NearestName(key, frame.node->known);
  frame.key_unknown = UnknownKey{prefix + key, pattern_prefix + lower,
                                 nearest ? std::optional(prefix + *nearest) : std::nullopt};
  return true;
}

bool Walker::Open(Node::Kind kind) {
  Node* node = nullptr;
  if (frames_.empty()) {
    // The document itself: only an object is walked, at most once.
    if (!root_seen_ && kind == Node::Kind::kRecord) node = &root_;
    root_seen_ = true;
  } else {
    node = NextValue();
  }
  if (node != nullptr && node->kind != kind) node = nullptr;  // not what the record reads: ignored
  Frame& frame = frames_.emplace_back();
  frame.node = node;
  frame.path_size = path_.size();
  frame.pattern_size = pattern_.size();
  return true;
}

bool Walker::Close() {
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  std::vector<UnknownKey> found = std::move(frame.found);
  for (auto& [key, keys] : frame.by_key) {
    for (UnknownKey& k : keys) AddOnce(found, std::move(k));
  }
  if (frames_.empty()) {
    if (frame.node == &root_) result_ = std::move(found);
    return true;
  }
  Done(std::move(found));
  return true;
}

void Walker::Done(std::vector<UnknownKey> found) {
  Frame& parent = frames_.back();
  if (parent.node == nullptr) return;
  if (parent.node->kind == Node::Kind::kList) {
    for (UnknownKey& k : found) AddOnce(parent.found, std::move(k));
    return;
  }
  if (parent.key_unknown) found = {std::move(*parent.key_unknown)};
  parent.key_unknown.reset();
  // A repeated key counts by its last value.
  if (found.empty()) parent.by_key.erase(parent.key);
  else parent.by_key.insert_or_assign(parent.key, std::move(found));
}

}  // namespace

std::vector<UnknownKey> UnknownKeys(std::string_view document) {
  std::unique_ptr<Node> root = NodeOf<Config>();
  // The host reads "debug" and "groupId" from the same document.
  root->extra = {"debug", "groupId"};
  root->known.insert(root->known.begin(), root->extra.begin(), root->extra.end());
  Walker walker(*root);
  if (!json::sax_parse(document, &walker)) return {};
  return walker.Take();
}

std::string UnknownKeyWarning(const UnknownKey& key) {
  std::string line = "实例配置未知键,已忽略: " + key.path;
  if (key.nearest) line += "; did you mean " + *key.nearest + "?";
  return line;
}

}  // namespace rowcast::models
