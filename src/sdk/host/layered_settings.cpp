/*
 * Collects settings from defaults, command-line options and a file into separate maps keyed by the
 * lower-case dotted name, and resolves precedence only when a key is asked for. Because the layers
 * are never merged, they can be filled in any order before the first Get. ReadConfigFile parses
 * one file and Flatten turns its nested maps into dotted leaves. The environment is not captured:
 * Lookup reads it on each call.
 */
#include "sdk/host/layered_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sdk/base/ascii.h"

namespace rowcast::host {
namespace {

// The dots stay in the name, so "drivergrpc.port" is looked up as "DRIVERGRPC.PORT".
std::optional<std::string> Environment(const std::string& key) {
  const char* v = std::getenv(ascii::ToUpper(key).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Covers both `key:` and `key: ""`. An empty list or map is not empty in this sense, so `key: []`
// in the file does override a default.
bool IsEmptyValue(const YAML::Node& node) {
  return node.IsNull() || (node.IsScalar() && node.Scalar().empty());
}

}  // namespace

const std::vector<std::string>& ConfigFileNames() {
  // Built on the first call and shared afterwards. The order is a precedence: config.json wins
  // over config.yaml in the same directory, and the bare "config" comes last.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const char* ext : {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars",
                            "dotenv", "env", "ini"})
      n.push_back(std::string("config.") + ext);
    n.emplace_back("config");
    return n;
  }();
  return names;
}

void LayeredSettings::SetDefault(std::string_view key, YAML::Node value) {
  defaults_[ascii::ToLower(key)] = std::move(value);
}

// The two values go to separate maps because they sit at opposite ends of Lookup: `given` beats
// everything, `fallback` yields to everything. The fallback is stored even when the option was
// given, so a bound key is always Defined.
void LayeredSettings::BindOption(std::string_view key, std::optional<std::string> given, std::string fallback) {
  std::string k = ascii::ToLower(key);
  if (given) options_given_[k] = std::move(*given);
  options_default_[k] = std::move(fallback);
}

// Walks maps recursively and records whatever is not a map as a leaf; a list is stored whole. For
// `Grpc: {Port: 80}` it stores 80 under "grpc.port" and the spelling "Grpc.Port". Keys that differ
// only in case share one entry, and the one visited later replaces the earlier.
Status LayeredSettings::Flatten(const YAML::Node& node, const std::string& prefix, const std::string& spelt) {
  const auto keep = [&] {
    file_values_[prefix] = node;
    file_spelling_[prefix] = spelt;
  };
  if (node.IsMap()) {
    for (const auto& item : node) {
      // YAML lets a list or a map be a key ("? [a, b]"); no setting is named so.
      if (item.first.IsSequence() || item.first.IsMap())
        return Fail(fmt::format("a key {}is a list or a map, not a name", prefix.empty() ? "" : "under " + prefix + " "));
      const std::string name = item.first.as<std::string>();
      const std::string key = ascii::ToLower(name);
      if (Status s = Flatten(item.second, prefix.empty() ? key : prefix + "." + key,
                             spelt.empty() ? name : spelt + "." + name);
          !s)
        return s;
    }
    // An empty map has no children to record it, so it is kept as a leaf itself; otherwise its key
    // would be missing from FileKeys.
    if (node.size() == 0 && !prefix.empty()) keep();
    return {};
  }
  // The prefix is empty only at the root, so an empty document adds nothing and still succeeds.
  if (!prefix.empty()) keep();
  return {};
}

std::vector<std::string> LayeredSettings::FileKeys() const {
  std::vector<std::string> keys;
  keys.reserve(file_spelling_.size());
  for (const auto& [key, spelt] : file_spelling_) keys.push_back(spelt);
  return keys;
}

Status LayeredSettings::ReadConfigFile(const std::string& dir) {
  namespace fs = std::filesystem;
  // The first regular file found ends the search. If it cannot be read or parsed, that is the
  // result, and later names are not tried.
  for (const std::string& name : ConfigFileNames()) {
    fs::path path = fs::path(dir) / name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(fmt::format("open {}: cannot read the file", path.string()));
    std::stringstream text;
    text << in.rdbuf();
    YAML::Node root;
    try {
      root = YAML::Load(text.str());
    } catch (const YAML::Exception& e) {
      return Fail(fmt::format("While parsing config: {} ({})", e.what(), path.string()));
    }
    // An empty file parses to null and is accepted as having no settings; a top-level list or bare
    // scalar is refused.
    if (!root.IsNull() && !root.IsMap())
      return Fail(fmt::format("While parsing config: the document of {} is not a map of settings", path.string()));
    if (Status flat = Flatten(root, "", ""); !flat)
      return Fail(fmt::format("While parsing config: {} ({})", flat.error().text(), path.string()));
    file_ = path.string();
    return {};
  }
  return Fail(fmt::format("Config File \"config\" Not Found in \"[{}]\"", fs::absolute(dir).string()));
}

// options_given_ needs no check, since BindOption always adds the same key to options_default_.
bool LayeredSettings::Defined(const std::string& key) const {
  return defaults_.contains(key) || file_values_.contains(key) || options_default_.contains(key);
}

// `key` must already be in lower case, which Get sees to.
std::optional<YAML::Node> LayeredSettings::Lookup(const std::string& key) const {
  if (auto it = options_given_.find(key); it != options_given_.end()) return YAML::Node(it->second);
  // A key the file writes with a null value still counts as defined here, so the environment can
  // supply it.
  if (Defined(key))
    if (auto env = Environment(key)) return YAML::Node(*env);
  // A key written with an empty or null value counts as absent, as an empty
  // environment variable does, so the default stays in force.
  if (auto it = file_values_.find(key); it != file_values_.end() && !IsEmptyValue(it->second)) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  if (auto it = options_default_.find(key); it != options_default_.end()) return YAML::Node(it->second);
  return std::nullopt;
}

std::optional<YAML::Node> LayeredSettings::Get(std::string_view key) const { return Lookup(ascii::ToLower(key)); }

}  // namespace rowcast::host
