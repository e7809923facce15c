// Host settings: the record `Config` of the driver host and how it is loaded.
//
// Loading order (LoadSettings): the four command-line options, the defaults
// below, the settings file "config.<ext>" of the --config directory (always
// parsed as YAML), environment variables named by the upper-cased dotted key,
// precedence option > environment > file > default > option default.
//
// The loaded record is completed by NewApp and then handed, read-only, to the
// host, which passes it to whatever reads a setting. The one value that
// changes while the host runs, the group id that a Start configuration may
// replace, is the host's own SharedText, starting from `GroupID`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sdk/base/duration.h"
#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sdk/host/version.h"
#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"

// The settings of the platform connection. Named drivergrpc rather than grpc
// so it can never be confused with the gRPC library's own namespace.
namespace rowcast::drivergrpc {

struct HealthConfig {
  Duration RequestTime{0};
  std::int64_t Retry = 0;
};

struct Config {
  std::string Host;
  std::int64_t Port = 0;
  HealthConfig Health;
  Duration WaitTime{0};
  Duration Timeout{0};
  std::int64_t Limit = 0;  // mebibytes

  // Largest message, in bytes, sent or received on the platform connection.
  std::int64_t LimitBytes() const { return Limit * 1'048'576; }
};

}  // namespace rowcast::drivergrpc

namespace rowcast::host {

// Text that one task may replace while others read it; a reader sees either
// the old or the new text, never a mix.
class SharedText {
 public:
  SharedText() : v_(std::make_shared<const std::string>()) {}
  explicit SharedText(std::string text) : v_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const SharedText& other) : v_(other.v_.load()) {}
  SharedText& operator=(const SharedText& other) {
    v_.store(other.v_.load());
    return *this;
  }
  std::string Load() const { return *v_.load(); }
  void Store(std::string text) { v_.store(std::make_shared<const std::string>(std::move(text))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

struct DriverIdentity {
  std::string ID;
  std::string Name;
};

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
  DriverIdentity Driver;
  drivergrpc::Config DriverGrpc;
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
