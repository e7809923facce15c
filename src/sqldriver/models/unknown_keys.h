// UnknownKeys: the keys of an instance configuration document that no record
// reads. The reader ignores them, which hides a misspelt "sql" or
// "logicalUid" until nothing arrives; these are what the driver warns about.
//
// A key is known when the record at its place describes it (describe.h, the
// host's tag included), compared without regard to letter case as the reader
// compares, or when the host reads it from the same document (the
// instance's "debug" and "groupId"). Free-form values (command parameters,
// any-value members) are not looked into.
//
// Pure function; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rowcast::models {

struct UnknownKey {
  std::string path;     // where it was first met: "tables[0].device.settings.sqll"
  std::string pattern;  // the path without list positions: "tables[].device.settings.sqll"
  std::optional<std::string> nearest;  // the nearest known key of that record, when one is close
};

// The unknown keys of `document`, one per pattern, in document order. A
// document that is no JSON object has none (the decoder reports it).
std::vector<UnknownKey> UnknownKeys(std::string_view document);

// The warning about `key`: "实例配置未知键,已忽略: <path>", then
// "; did you mean <path with the nearest key>?" when one is close.
std::string UnknownKeyWarning(const UnknownKey& key);

}  // namespace rowcast::models
