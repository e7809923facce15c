// Host settings: the record `Config` of the driver host and how it is loaded.
//
// Loading order (LoadSettings): the four command-line options, the defaults
// below, the settings file "config.<ext>" of the --config directory (always
// parsed as YAML), environment variables named by the upper-cased dotted key,
// precedence option > environment > file > default > option default.
//
// The loaded record is completed by NewApp and then handed, read-only, to the
// host, which hands each route the record of what it reads (the platform
// session's: platform::Settings). The one value that changes while the host
// runs, the group id that a Start configuration may replace, is the host's
// own SharedText, starting from `GroupID`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/base/duration.h"
#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sdk/host/version.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "sdk/platform/settings.h"

namespace rowcast::host {

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

// The metrics and health listener of the host.
struct MetricsConfig {
  std::string Address;  // listen address, "host:port" or ":port"; empty: no listener
};

// One field of the driver's own settings as the "配置" line shows it.
struct ShownField {
  std::string field;  // dotted field path
  std::string text;   // its value, a secret masked
};

struct Config {
  std::string ServiceID;
  std::string GroupID;
  std::string Project;
  platform::DriverIdentity Driver;
  platform::GrpcSettings DriverGrpc;  // the `driverGrpc.*` keys
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;
  // The driver's own keys fill the driver's records (LoadSettings); the
  // host keeps them as the "配置" line shows them, after its own.
  std::vector<ShownField> DriverFields;
  // One warning per key of the settings file that no record reads (it is
  // ignored): "未知配置项,已忽略: <key>", then "; did you mean <key>?" with
  // the nearest known key when one is close.
  std::vector<std::string> UnknownKeys;
};


// The command-line options. The first three are also settings keys.
struct Options {
  std::optional<std::string> project;    // "项目id"
  std::optional<std::string> serviceId;  // "服务id"
  std::optional<std::string> groupId;    // "组id"
  std::string config = "./etc/";         // "配置文件": directory of the settings file
  // Standalone: the instance configuration comes from this file instead of
  // the platform, which is not dialled; SIGHUP reads it again.
  std::optional<std::string> instance;
  // Dry run (only with `instance`): every job runs once, the messages go to
  // standard output, and the process ends.
  bool once = false;
  // Settings check: validate the settings (and `instance`, when given),
  // print what is wrong, one line each, and end; nothing is connected.
  bool check = false;
};

// Parses the process arguments. On --help, an unknown option, a malformed
// one, --once without --instance, or --once with --check, prints the
// parser's message and the option list (one line per option, with its
// default) to standard error and returns the exit status 2 as the error. On
// --version prints "rowcast <version>" to standard output and returns the
// exit status 0 as the error: the process ends at once either way.
std::expected<Options, int> ParseOptions(int argc, const char* const* argv);

// Loads the settings for `options`: the host's keys into the record it
// returns, and `driver_keys`, the driver's own keys (settings_key.h), into the
// driver's records they are bound to. The error text already carries the
// prefix of its stage: "读取配置错误," (file) or "配置解析错误: " (decoding).
Result<Config> LoadSettings(const Options& options, const settings::Keys& driver_keys = {});

// The "%+v" form of the settings record, with every secret masked.
std::string FormatSettings(const Config& config);

// The settings keys, the host's and then `driver_keys`, as a Markdown table
// (key, default, environment variable, meaning), as the README shows them.
std::string SettingsMarkdown(const settings::Keys& driver_keys = {});

}  // namespace rowcast::host
