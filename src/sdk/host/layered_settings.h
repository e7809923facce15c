// LayeredSettings: dotted, case-insensitive settings keys resolved over four
// layers, highest first:
//   1. options given on the command line (bound with BindOption),
//   2. environment variables named by the whole key in upper case
//      ("DRIVERGRPC.PORT"); an empty variable counts as unset, and only keys
//      that some other layer defines are looked up,
//   3. the settings file (YAML, whatever its extension); a key written there
//      with an empty or null value counts as absent,
//   4. registered defaults, then the bound options' own defaults.
//
// Values are kept as YAML nodes (scalars, sequences or maps) and typed by
// the caller (see SettingsDecoder). Built once at start-up by one thread;
// const afterwards.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace rowcast::host {

class LayeredSettings {
 public:
  // `key` is dotted; letter case is ignored.
  void SetDefault(std::string_view key, YAML::Node value);
  // Binds a command-line option to `key`: `given` is its value when the
  // option was on the command line, `fallback` the option's own default.
  void BindOption(std::string_view key, std::optional<std::string> given, std::string fallback);

  // Reads the first file of "config" with one of the known extensions (then
  // without extension) in `dir`. Fails when none exists or it cannot be read
  // or parsed.
  Status ReadConfigFile(const std::string& dir);

  // The effective value of the leaf `key`, or nullopt when no layer has it.
  std::optional<YAML::Node> Get(std::string_view key) const;

  // The path of the settings file that was read.
  const std::string& file() const { return file_; }

  // The dotted keys of the file's values, spelt as the file spells them, in
  // key order.
  std::vector<std::string> FileKeys() const;

 private:
  // Adds the leaves of `node` under `prefix`; fails on a key that is not a name.
  // `spelt` is `prefix` as the file writes it.
  Status Flatten(const YAML::Node& node, const std::string& prefix, const std::string& spelt);
  std::optional<YAML::Node> Lookup(const std::string& key) const;
  bool Defined(const std::string& key) const;

  std::map<std::string, YAML::Node> defaults_;  // lower-case dotted key -> value
  std::map<std::string, YAML::Node> file_values_;
  std::map<std::string, std::string> file_spelling_;  // lower-case dotted key -> as written
  std::map<std::string, std::string> options_given_;
  std::map<std::string, std::string> options_default_;
  std::string file_;
};

// The file names tried, in order, for the base name "config".
const std::vector<std::string>& ConfigFileNames();

}  // namespace rowcast::host
