// Settings keys: what one key of the settings file is, written beside the
// record it fills.
//
// A unit that owns a settings record describes its keys with a function
// `DescribeKeys(record, key)` that calls `key` once per key, in the record's
// order, each Key pointing at the member of `record` that the key fills. The
// host's settings loader calls these functions to register the defaults,
// decode the merged settings, write the "配置" line and the README's table,
// so a key is written in one place: beside the record that holds its value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/base/duration.h"

namespace rowcast::logger {
enum LogLevel : std::uint32_t;  // sdk/logger/level.h
}

namespace rowcast::settings {

// The member a key fills, by its type.
using Target = std::variant<std::string*, std::int64_t*, std::uint64_t*, logger::LogLevel*, Duration*, bool*,
                            std::vector<std::string>*, std::optional<std::int32_t>*, std::optional<bool>*>;

struct Key {
  std::string_view name;   // dotted settings key, e.g. "mq.mqtt.host"
  std::string_view field;  // dotted field path, as the "配置" line names it: "MQ.MQTT.Host"
  Target target;
  // The default, registered so that the environment may override the key;
  // nullptr for a key that only the file or the environment sets.
  const char* fallback = nullptr;
  std::string_view meaning;  // for the README's table
  bool secret = false;       // masked in the "配置" line
};

inline constexpr bool kSecret = true;

// Receives the keys of a record, one call each.
using KeyVisit = std::function<void(const Key&)>;

// The keys of one record bound to it: calls the visit once per key.
using Keys = std::function<void(const KeyVisit&)>;

}  // namespace rowcast::settings

// The field path and the target of member `path` of `record`, written once:
// {"mq.mqtt.host", ROWCAST_KEY_FIELD("MQ.MQTT.", c, Host), "mqtt", "..."}.
#define ROWCAST_KEY_FIELD(prefix, record, path) prefix #path, &(record).path
