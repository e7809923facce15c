#include "sqldriver/models/unknown_keys.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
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

// Walks a document against the records it is read into.
class Walker {
 public:
  explicit Walker(std::vector<UnknownKey>& out) : out_(out) {}

  // `value` read into a member of type T, at `path` / `pattern`.
  template <class T>
  void Member(const json& value, const std::string& path, const std::string& pattern) {
    using U = typename Unwrapped<T>::type;
    if constexpr (Described<U>) {
      Record<U>(value, path, pattern, {});
    } else if constexpr (requires { typename U::value_type; } && !std::is_same_v<U, std::string> &&
                         requires(U& u) { u.push_back(std::declval<typename U::value_type>()); }) {
      using Item = typename U::value_type;
      if constexpr (Described<typename Unwrapped<Item>::type>) {
        if (!value.is_array()) return;
        for (std::size_t i = 0; i < value.size(); ++i)
          Member<Item>(value[i], path + "[" + std::to_string(i) + "]", pattern + "[]");
      }
    }
    // Anything else is a leaf or free-form: nothing to look into.
  }

  // An object read into record R; `extra` lists keys read by someone else.
  template <class R>
  void Record(const json& value, const std::string& path, const std::string& pattern,
              const std::vector<std::string>& extra) {
    if (!value.is_object()) return;
    R probe{};
    std::vector<std::string> read_elsewhere = extra;
    // Kept as its JSON text beside the described members and checked as a whole (incremental.h).
    if constexpr (std::is_same_v<R, models::Settings>) read_elsewhere.emplace_back("incremental");
    std::vector<std::string> known = read_elsewhere;
    std::map<std::string, std::function<void(const json&, const std::string&, const std::string&)>> members;
    const auto visit = [&](const char* key, const char*, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      known.emplace_back(key);
      members.emplace(ascii::ToLower(key), [this](const json& v, const std::string& p, const std::string& q) {
        Member<M>(v, p, q);
      });
    };
    if constexpr (std::is_same_v<R, models::Tag>) entity::Describe(static_cast<entity::Tag&>(probe), visit);
    Describe(probe, visit);
    const std::string prefix = path.empty() ? "" : path + ".";
    const std::string pattern_prefix = pattern.empty() ? "" : pattern + ".";
    for (const auto& [key, member] : value.items()) {
      const std::string lower = ascii::ToLower(key);
      if (auto it = members.find(lower); it != members.end()) {
        it->second(member, prefix + key, pattern_prefix + key);
        continue;
      }
      if (std::any_of(read_elsewhere.begin(), read_elsewhere.end(),
                      [&](const std::string& e) { return ascii::EqualFold(e, key); }))
        continue;
      Report(prefix + key, pattern_prefix + lower, NearestName(key, known), prefix);
    }
  }

 private:
  void Report(const std::string& path, const std::string& pattern, std::optional<std::string> nearest,
              const std::string& prefix) {
    if (!patterns_.insert(pattern).second) return;
    out_.push_back(UnknownKey{path, pattern, nearest ? std::optional(prefix + *nearest) : std::nullopt});
  }

  std::vector<UnknownKey>& out_;
  std::set<std::string> patterns_;
};

}  // namespace

std::vector<UnknownKey> UnknownKeys(std::string_view document) {
  const json root = json::parse(document, nullptr, /*allow_exceptions=*/false);
  std::vector<UnknownKey> out;
  if (!root.is_object()) return out;
  // The host reads "debug" and "groupId" from the same document.
  Walker(out).Record<Config>(root, "", "", {"debug", "groupId"});
  return out;
}

std::string UnknownKeyWarning(const UnknownKey& key) {
  std::string line = "实例配置未知键,已忽略: " + key.path;
  if (key.nearest) line += "; did you mean " + *key.nearest + "?";
  return line;
}

}  // namespace rowcast::models
