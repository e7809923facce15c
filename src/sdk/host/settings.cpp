#include "sdk/host/settings.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <variant>
#include <cstdio>
#include <iostream>

#include "sdk/base/ascii.h"
#include "sdk/host/layered_settings.h"

namespace rowcast::host {

namespace {

// Types the values of LayeredSettings into record fields. The first failure
// is kept; later fields are still visited but not reported.
class Decoder {
 public:
  explicit Decoder(const LayeredSettings& s) : s_(s) {}

  void Text(const char* key, std::string& out) {
    auto node = Scalar(key, "string");
    if (node) out = node->Scalar();
  }

  template <class Int>
  void Integer(const char* key, Int& out) {
    auto node = Scalar(key, std::is_signed_v<Int> ? "int" : "uint");
    if (!node) return;
    if (auto v = ParseInteger<Int>(key, node->Scalar())) out = *v;
  }

  template <class Int>
  void OptionalInteger(const char* key, std::optional<Int>& out) {
    if (!s_.Get(key)) return;
    Int v{};
    Integer(key, v);
    if (ok()) out = v;
  }

  void Bool(const char* key, bool& out) {
    auto node = Scalar(key, "bool");
    if (!node) return;
    const std::string& t = node->Scalar();
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") out = true;
    else if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False" || t.empty()) out = false;
    else Report(fmt::format("cannot parse '{}' as bool: strconv.ParseBool: parsing \"{}\": invalid syntax", key, t));
  }

  void OptionalBool(const char* key, std::optional<bool>& out) {
    if (!s_.Get(key)) return;
    bool v = false;
    Bool(key, v);
    if (ok()) out = v;
  }

  void Dur(const char* key, Duration& out) {
    auto node = Scalar(key, "time.Duration");
    if (!node) return;
    auto d = ParseSettingsDuration(node->Scalar());
    if (d) out = *d;
    else Report(fmt::format("error decoding '{}': {}", key, d.error().text()));
  }

  // A YAML sequence, or one comma-separated text.
  void TextList(const char* key, std::vector<std::string>& out) {
    auto node = s_.Get(key);
    if (!node || node->IsNull()) return;
    out.clear();
    if (node->IsSequence()) {
      for (const auto& item : *node) {
        if (!item.IsScalar()) return Report(fmt::format("'{}' expected a list of texts", key));
        out.push_back(item.Scalar());
      }
      return;
    }
    if (!node->IsScalar()) return Report(fmt::format("'{}' expected a list of texts, got a map", key));
    const std::string& text = node->Scalar();
    if (text.empty()) return;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = text.find(',', start);
      out.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::optional<YAML::Node> Scalar(const char* key, const char* type) {
    auto node = s_.Get(key);
    if (!node || node->IsNull()) return std::nullopt;
    if (!node->IsScalar()) {
      Report(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", key, type,
                         node->IsSequence() ? "[]interface {}" : "map[string]interface {}"));
      return std::nullopt;
    }
    return node;
  }

  template <class Int>
  std::optional<Int> ParseInteger(const char* key, const std::string& text) {
    const char* kind = std::is_signed_v<Int> ? "int" : "uint";
    std::string_view t = text;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16;
    else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) base = 8;
    else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) base = 2;
    if (base != 10) t.remove_prefix(2);
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
    const bool syntax = t.empty() || end != t.data() + t.size() || (negative && !std::is_signed_v<Int>);
    const bool range = ec == std::errc::result_out_of_range ||
                       (negative ? magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + 1
                                 : magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()));
    if (syntax || ec != std::errc()) {
      Report(fmt::format("cannot parse '{}' as {}: strconv.Parse{}: parsing \"{}\": {}", key, kind,
                         std::is_signed_v<Int> ? "Int" : "Uint", text,
                         ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      return std::nullopt;
    }
    if (range) {
      Report(fmt::format("cannot parse '{}' as {}: strconv.Parse{}: parsing \"{}\": value out of range", key,
                         kind, std::is_signed_v<Int> ? "Int" : "Uint", text));
      return std::nullopt;
    }
    if (negative) return static_cast<Int>(0 - magnitude);
    return static_cast<Int>(magnitude);
  }

  void Report(std::string text) {
    if (!error_) error_ = Error(std::move(text));
  }

  const LayeredSettings& s_;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------------------
// The settings keys: one table per section. Each key names the record field
// it fills, its default (registered so that the environment may override
// the key; none for keys that only the file or environment set), whether it
// is a secret, and its meaning. Defaults, decoding, the "配置" line and the
// README's settings table all come from these tables.

using Member = std::variant<std::string& (*)(Config&), std::int64_t& (*)(Config&),
                            std::uint64_t& (*)(Config&), logger::LogLevel& (*)(Config&), Duration& (*)(Config&),
                            bool& (*)(Config&), std::vector<std::string>& (*)(Config&),
                            std::optional<std::int32_t>& (*)(Config&), std::optional<bool>& (*)(Config&)>;

struct Key {
  std::string_view name;     // dotted settings key
  std::string_view field;    // dotted field path in Config, as the "%+v" line names it
  Member member;
  const char* fallback;      // registered default, or nullptr for none
  std::string_view meaning;  // for the README
  bool secret = false;       // masked in the "配置" line
};

// The field path and accessor of one member of Config, written once.
#define ROWCAST_FIELD(path) #path, [](Config& c) -> auto& { return c.path; }

constexpr bool kSecret = true;

const Key kIdentityKeys[] = {
    {"serviceId", ROWCAST_FIELD(ServiceID), nullptr, "service id of this driver instance (required)"},
    {"groupId", ROWCAST_FIELD(GroupID), nullptr, "group id; a Start configuration's `groupId` replaces it"},
    {"project", ROWCAST_FIELD(Project), nullptr, "project id (the option's default: `default`)"},
    {"driver.id", ROWCAST_FIELD(Driver.ID), nullptr, "driver id (required)"},
    {"driver.name", ROWCAST_FIELD(Driver.Name), nullptr, "driver name (required)"},
};

const Key kGrpcKeys[] = {
    {"driverGrpc.host", ROWCAST_FIELD(DriverGrpc.Host), "driver", "platform driver service host"},
    {"driverGrpc.port", ROWCAST_FIELD(DriverGrpc.Port), "9224", "its port"},
    {"driverGrpc.health.requestTime", ROWCAST_FIELD(DriverGrpc.Health.RequestTime), "10s",
     "deadline of one health check"},
    {"driverGrpc.health.retry", ROWCAST_FIELD(DriverGrpc.Health.Retry), "3", "extra health-check attempts"},
    {"driverGrpc.waitTime", ROWCAST_FIELD(DriverGrpc.WaitTime), "5s",
     "pause between reconnects, checks and stream reopenings"},
    {"driverGrpc.timeout", ROWCAST_FIELD(DriverGrpc.Timeout), "600s",
     "deadline of connection set-up and of each platform request"},
    {"driverGrpc.limit", ROWCAST_FIELD(DriverGrpc.Limit), "100", "largest gRPC message, in MiB"},
};

const Key kLogKeys[] = {
    {"log.level", ROWCAST_FIELD(Log.Level), "4", "0-2 error, 3 warning, 4 info, 5 debug"},
    {"log.format", ROWCAST_FIELD(Log.Format), "json", "`json` for JSON records, anything else for key=value lines"},
    {"log.output", ROWCAST_FIELD(Log.Output), "stdout", "`stdout`, `stderr` or `file`"},
    {"log.outputFile", ROWCAST_FIELD(Log.OutputFile), nullptr, "log file for output `file`"},
    {"log.maxAge", ROWCAST_FIELD(Log.MaxAge), nullptr, "days rotated files are kept (0: no limit)"},
    {"log.rotationTime", ROWCAST_FIELD(Log.RotationTime), nullptr, "accepted, no effect"},
    {"log.rotationSize", ROWCAST_FIELD(Log.RotationSize), nullptr, "rotate the file at this many MB (0: 100)"},
    {"log.rotationCount", ROWCAST_FIELD(Log.RotationCount), nullptr, "rotated files kept (0: all)"},
    {"log.syslog.serviceName", ROWCAST_FIELD(Log.Syslog.ServiceName), nullptr,
     "always set by the service: project-serviceId-driverId"},
    {"log.syslog.projectId", ROWCAST_FIELD(Log.Syslog.ProjectId), nullptr, "always set by the service: project"},
};

const Key kQueueKeys[] = {
    {"mq.type", ROWCAST_FIELD(MQ.Type), "mqtt", "`mqtt`, `rabbit` or `kafka`"},
    {"mq.timeout", ROWCAST_FIELD(MQ.Timeout), "60s", "deadline of each publish"},
};

// Broker passwords have no built-in value: the shipped settings file carries
// them, so no secret lives in the binary.
const Key kMqttKeys[] = {
    {"mq.mqtt.host", ROWCAST_FIELD(MQ.MQTT.Host), "mqtt", "MQTT broker host"},
    {"mq.mqtt.port", ROWCAST_FIELD(MQ.MQTT.Port), "1883", "its port"},
    {"mq.mqtt.username", ROWCAST_FIELD(MQ.MQTT.Username), "admin", "user name"},
    {"mq.mqtt.password", ROWCAST_FIELD(MQ.MQTT.Password), "", "password (the example file has one)", kSecret},
    {"mq.mqtt.keepAlive", ROWCAST_FIELD(MQ.MQTT.KeepAlive), "60", "keep-alive, seconds"},
    {"mq.mqtt.connectTimeout", ROWCAST_FIELD(MQ.MQTT.ConnectTimeout), "20", "connect timeout, seconds"},
    {"mq.mqtt.protocolVersion", ROWCAST_FIELD(MQ.MQTT.ProtocolVersion), "4", "MQTT protocol level (4 = 3.1.1)"},
    {"mq.mqtt.bufferSize", ROWCAST_FIELD(MQ.MQTT.BufferSize), "100000",
     "messages kept in memory while the broker connection is re-established, sent in order once it is back; "
     "the oldest are dropped first when full (0: none kept)"},
    {"mq.mqtt.qos", ROWCAST_FIELD(MQ.MQTT.QoS), "0",
     "MQTT quality of service of every publish: 0, or 1 for broker-acknowledged delivery, re-sent after a "
     "reconnect"},
};

const Key kRabbitKeys[] = {
    {"mq.rabbit.host", ROWCAST_FIELD(MQ.Rabbit.Host), "rabbit", "AMQP broker host"},
    {"mq.rabbit.port", ROWCAST_FIELD(MQ.Rabbit.Port), "5672", "its port"},
    {"mq.rabbit.username", ROWCAST_FIELD(MQ.Rabbit.Username), "admin", "user name"},
    {"mq.rabbit.password", ROWCAST_FIELD(MQ.Rabbit.Password), "", "password (the example file has one)", kSecret},
    {"mq.rabbit.vHost", ROWCAST_FIELD(MQ.Rabbit.VHost), nullptr, "virtual host (\"/\" when empty)"},
    {"mq.rabbit.exchange", ROWCAST_FIELD(MQ.Rabbit.Exchange), nullptr,
     "exchange of publishes whose request names none"},
    {"mq.rabbit.queue", ROWCAST_FIELD(MQ.Rabbit.Queue), nullptr, "queue of publishes whose request names none"},
    {"mq.rabbit.bufferSize", ROWCAST_FIELD(MQ.Rabbit.BufferSize), "100000",
     "publishes kept in memory while the broker connection is re-established; the oldest are dropped first "
     "when full (0: none kept)"},
    {"mq.rabbit.confirm", ROWCAST_FIELD(MQ.Rabbit.Confirm), "false",
     "publisher confirms: a publish returns once the broker has taken the message"},
};

const Key kKafkaKeys[] = {
    {"mq.kafka.brokers", ROWCAST_FIELD(MQ.Kafka.Brokers), "kafka:9092", "bootstrap brokers"},
    {"mq.kafka.version", ROWCAST_FIELD(MQ.Kafka.Version), nullptr, "Kafka protocol version"},
    {"mq.kafka.groupID", ROWCAST_FIELD(MQ.Kafka.GroupID), nullptr, "consumer group"},
    {"mq.kafka.clientID", ROWCAST_FIELD(MQ.Kafka.ClientID), nullptr, "client id"},
    {"mq.kafka.maxOpenRequests", ROWCAST_FIELD(MQ.Kafka.MaxOpenRequests), nullptr, "requests in flight"},
    {"mq.kafka.balancer", ROWCAST_FIELD(MQ.Kafka.Balancer), nullptr, "partition balancer"},
    {"mq.kafka.partition", ROWCAST_FIELD(MQ.Kafka.Partition), nullptr, "fixed partition"},
    {"mq.kafka.autoCommit", ROWCAST_FIELD(MQ.Kafka.AutoCommit), nullptr, "consumer auto-commit"},
};

const Key kPprofKeys[] = {
    {"pprof.enable", ROWCAST_FIELD(Pprof.Enable), nullptr, "serve diagnostics under `/debug/pprof/`"},
    {"pprof.host", ROWCAST_FIELD(Pprof.Host), nullptr, "its listen host"},
    {"pprof.port", ROWCAST_FIELD(Pprof.Port), nullptr, "its listen port"},
};

const Key kDatabaseKeys[] = {
    {"database.oracleOdbcDriver", ROWCAST_FIELD(Database.OracleOdbcDriver), "Oracle 21 ODBC driver",
     "ODBC driver (as odbcinst.ini names it) through which the `oracle` back end connects"},
    {"database.mssqlOdbcDriver", ROWCAST_FIELD(Database.MssqlOdbcDriver), "FreeTDS",
     "ODBC driver through which the `mssql` back end connects"},
};

// The API key has no built-in value: without one the preview service refuses
// every preview.
const Key kPreviewKeys[] = {
    {"preview.address", ROWCAST_FIELD(Preview.Address), ":9000",
     "listen address of the preview HTTP service (`host:port`, or `:port` for every interface)"},
    {"preview.apiKey", ROWCAST_FIELD(Preview.ApiKey), "",
     "key a preview request carries in its `Authorization` header (alone or after `Bearer `); empty: previews "
     "are refused",
     kSecret},
};

const Key kMetricsKeys[] = {
    {"metrics.address", ROWCAST_FIELD(Metrics.Address), "",
     "listen address of `/metrics` (Prometheus), `/healthz` and `/readyz` (`host:port`, or `:port` for every "
     "interface); empty: not served"},
};

#undef ROWCAST_FIELD

// Every section, in the order of the record.
const std::span<const Key> kSections[] = {kIdentityKeys, kGrpcKeys, kLogKeys, kQueueKeys,
                                          kMqttKeys,     kRabbitKeys, kKafkaKeys, kPprofKeys, kDatabaseKeys,
                                          kPreviewKeys,  kMetricsKeys};

template <class Visit>
void ForEachKey(Visit&& visit) {
  for (std::span<const Key> section : kSections)
    for (const Key& key : section) visit(key);
}

void RegisterDefaults(LayeredSettings& s) {
  ForEachKey([&](const Key& k) {
    if (k.fallback != nullptr) s.SetDefault(k.name, YAML::Node(k.fallback));
  });
}

void DecodeKey(Decoder& d, const Key& k, Config& c) {
  const std::string name(k.name);
  std::visit(
      [&](auto get) {
        auto& field = get(c);
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) d.Text(name.c_str(), field);
        else if constexpr (std::is_same_v<T, logger::LogLevel>) {
          std::uint32_t level = field;
          d.Integer(name.c_str(), level);
          field = static_cast<logger::LogLevel>(level);
        } else if constexpr (std::is_same_v<T, Duration>) d.Dur(name.c_str(), field);
        else if constexpr (std::is_same_v<T, bool>) d.Bool(name.c_str(), field);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) d.TextList(name.c_str(), field);
        else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) d.OptionalInteger(name.c_str(), field);
        else if constexpr (std::is_same_v<T, std::optional<bool>>) d.OptionalBool(name.c_str(), field);
        else d.Integer(name.c_str(), field);
      },
      k.member);
}

void DecodeInto(Decoder& d, Config& c) {
  ForEachKey([&](const Key& k) { DecodeKey(d, k, c); });
}

std::string Masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

// A field's value as the "%+v" line shows it.
std::string FieldText(const Key& k, Config& c) {
  return std::visit(
      [&](auto get) -> std::string {
        auto& field = get(c);
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) return k.secret ? Masked(field) : field;
        else if constexpr (std::is_same_v<T, logger::LogLevel>) return fmt::format("{}", static_cast<std::uint32_t>(field));
        else if constexpr (std::is_same_v<T, Duration>) return FormatDuration(field);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return fmt::format("[{}]", fmt::join(field, " "));
        else if constexpr (std::is_same_v<T, std::optional<std::int32_t>> || std::is_same_v<T, std::optional<bool>>)
          return field ? fmt::format("{}", *field) : "<nil>";
        else return fmt::format("{}", field);
      },
      k.member);
}

// The segments of a dotted path.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}
}  // namespace

namespace {

// The arguments with every "--name=value" split into "--name" and "value",
// so that "--groupId=" sets an empty value as "--groupId ''" does.
std::vector<std::string> SplitAssignments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (i > 0 && arg.starts_with("--") && eq != std::string_view::npos) {
      args.emplace_back(arg.substr(0, eq));
      args.emplace_back(arg.substr(eq + 1));
    } else {
      args.emplace_back(arg);
    }
  }
  return args;
}

// The option list of --help: one line per option, with the kind of its
// value and its default.
class OptionLines : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    // Flags take no value: off unless given.
    if (opt->get_type_name().empty()) return opt->get_name() == "--help" ? "" : " [default: off]";
    const std::string& fallback = opt->get_default_str();
    return " " + opt->get_type_name() + " [default: " + (fallback.empty() ? "\"\"" : fallback) + "]";
  }
};

}  // namespace

std::expected<Options, int> ParseOptions(int argc, const char* const* argv) {
  CLI::App app{"rowcast: database acquisition driver"};
  app.formatter(std::make_shared<OptionLines>());
  app.get_formatter()->column_width(36);
  // Arguments that are no option are ignored; unknown options still fail below.
  app.allow_extras();
  Options options;
  std::string project, service, group, instance;
  auto* project_opt = app.add_option("--project", project, "项目id")->default_str("default");
  auto* service_opt = app.add_option("--serviceId", service, "服务id");
  auto* group_opt = app.add_option("--groupId", group, "组id");
  auto* config_opt = app.add_option("--config", options.config, "配置文件")->default_str("./etc/")->type_name("DIR");
  auto* instance_opt = app.add_option("--instance", instance, "实例配置文件: 不连接平台,由此文件启动,SIGHUP重读")
                           ->type_name("FILE");
  app.add_flag("--once", options.once, "单次运行(需--instance): 每个任务执行一次,消息写到标准输出");
  // An option given twice takes its last value.
  for (CLI::Option* opt : {project_opt, service_opt, group_opt, config_opt, instance_opt})
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  const auto fail = [&](const std::string& message) -> std::expected<Options, int> {
    if (!message.empty()) std::cerr << message << "\n";
    std::cerr << app.help();
    return std::unexpected(2);
  };
  try {
    const std::vector<std::string> args = SplitAssignments(argc, argv);
    std::vector<const char*> split;
    for (const std::string& arg : args) split.push_back(arg.c_str());
    app.parse(static_cast<int>(split.size()), split.data());
  } catch (const CLI::ParseError& e) {
    return fail(e.get_name() == "CallForHelp" ? "" : e.what());
  }
  for (const std::string& extra : app.remaining())
    if (extra.starts_with("-")) return fail("The following argument was not expected: " + extra);
  if (project_opt->count() > 0) options.project = project;
  if (service_opt->count() > 0) options.serviceId = service;
  if (group_opt->count() > 0) options.groupId = group;
  if (instance_opt->count() > 0) options.instance = instance;
  if (options.once && !options.instance) return fail("--once requires --instance");
  return options;
}

Result<Config> LoadSettings(const Options& options) {
  LayeredSettings s;
  RegisterDefaults(s);
  s.BindOption("project", options.project, "default");
  s.BindOption("serviceId", options.serviceId, "");
  s.BindOption("groupId", options.groupId, "");
  if (auto read = s.ReadConfigFile(options.config); !read)
    return Fail(Error::Wrap("读取配置错误," + read.error().text(), read.error()));
  Config config;
  Decoder d(s);
  DecodeInto(d, config);
  if (!d.ok()) return Fail(Error::Wrap("配置解析错误: " + d.error()->text(), *d.error()));
  return config;
}

std::string FormatSettings(const Config& config) {
  // The accessors of the key tables take a mutable record; the line is built
  // from a copy.
  Config c = config;
  // Nested records open and close as the field paths of consecutive keys
  // enter and leave them: {A:1 B:{C:2 D:3} E:4}.
  std::string out = "{";
  std::vector<std::string_view> open;  // the records entered so far
  bool first = true;
  ForEachKey([&](const Key& k) {
    std::vector<std::string_view> path = Segments(k.field);
    std::size_t common = 0;
    while (common < open.size() && common + 1 < path.size() && open[common] == path[common]) ++common;
    for (; open.size() > common; open.pop_back()) out += '}';
    for (std::size_t i = common; i + 1 < path.size(); ++i) {
      out += first ? "" : " ";
      fmt::format_to(std::back_inserter(out), "{}:{{", path[i]);
      open.push_back(path[i]);
      first = true;
    }
    out += first ? "" : " ";
    fmt::format_to(std::back_inserter(out), "{}:{}", path.back(), FieldText(k, c));
    first = false;
  });
  out.append(open.size(), '}');
  return out + "}";
}

std::string SettingsMarkdown() {
  Config zero;
  std::string out = "| Key | Default | Environment | Meaning |\n|---|---|---|---|\n";
  ForEachKey([&](const Key& k) {
    std::string fallback = k.fallback != nullptr ? k.fallback : FieldText(k, zero);
    if (fallback == "<nil>" || fallback == "[]") fallback.clear();
    const std::string env = ascii::ToUpper(k.name);
    fmt::format_to(std::back_inserter(out), "| `{}` | {} | `{}` | {} |\n", k.name,
                   fallback.empty() ? "" : "`" + fallback + "`", env, k.meaning);
  });
  return out;
}

}  // namespace rowcast::host
