#include "sdk/host/settings.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdio>
#include <iostream>

#include "sdk/host/layered_settings.h"

namespace rowcast::host {

Config Cfg;

namespace {

// Defaults of the host. Broker passwords have no built-in value: the
// shipped settings file carries them, so no secret lives in the binary.
void RegisterDefaults(LayeredSettings& s) {
  s.SetDefault("driverGrpc.host", YAML::Node("driver"));
  s.SetDefault("driverGrpc.port", YAML::Node(9224));
  s.SetDefault("driverGrpc.health.requestTime", YAML::Node("10s"));
  s.SetDefault("driverGrpc.health.retry", YAML::Node(3));
  s.SetDefault("driverGrpc.waitTime", YAML::Node("5s"));
  s.SetDefault("driverGrpc.timeout", YAML::Node("600s"));
  s.SetDefault("driverGrpc.limit", YAML::Node(100));
  s.SetDefault("log.level", YAML::Node(4));
  s.SetDefault("log.format", YAML::Node("json"));
  s.SetDefault("log.output", YAML::Node("stdout"));
  s.SetDefault("mq.type", YAML::Node("mqtt"));
  s.SetDefault("mq.timeout", YAML::Node("60s"));
  s.SetDefault("mq.mqtt.host", YAML::Node("mqtt"));
  s.SetDefault("mq.mqtt.port", YAML::Node(1883));
  s.SetDefault("mq.mqtt.username", YAML::Node("admin"));
  s.SetDefault("mq.mqtt.password", YAML::Node(""));
  s.SetDefault("mq.mqtt.keepAlive", YAML::Node(60));
  s.SetDefault("mq.mqtt.connectTimeout", YAML::Node(20));
  s.SetDefault("mq.mqtt.protocolVersion", YAML::Node(4));
  s.SetDefault("mq.mqtt.bufferSize", YAML::Node(100000));
  s.SetDefault("mq.mqtt.qos", YAML::Node(0));
  s.SetDefault("mq.rabbit.host", YAML::Node("rabbit"));
  s.SetDefault("mq.rabbit.port", YAML::Node(5672));
  s.SetDefault("mq.rabbit.username", YAML::Node("admin"));
  s.SetDefault("mq.rabbit.password", YAML::Node(""));
  YAML::Node brokers(YAML::NodeType::Sequence);
  brokers.push_back("kafka:9092");
  s.SetDefault("mq.kafka.brokers", brokers);
}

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

void DecodeInto(Decoder& d, Config& c) {
  d.Text("serviceId", c.ServiceID);
  std::string group;
  d.Text("groupId", group);
  c.GroupID.Store(group);
  d.Text("project", c.Project);
  d.Text("driver.id", c.Driver.ID);
  d.Text("driver.name", c.Driver.Name);

  auto& g = c.DriverGrpc;
  d.Text("driverGrpc.host", g.Host);
  d.Integer("driverGrpc.port", g.Port);
  d.Dur("driverGrpc.health.requestTime", g.Health.RequestTime);
  d.Integer("driverGrpc.health.retry", g.Health.Retry);
  d.Dur("driverGrpc.waitTime", g.WaitTime);
  d.Dur("driverGrpc.timeout", g.Timeout);
  d.Integer("driverGrpc.limit", g.Limit);

  auto& l = c.Log;
  std::uint32_t level = l.Level;
  d.Integer("log.level", level);
  l.Level = static_cast<logger::LogLevel>(level);
  d.Text("log.format", l.Format);
  d.Text("log.output", l.Output);
  d.Text("log.outputFile", l.OutputFile);
  d.Integer("log.maxAge", l.MaxAge);
  d.Integer("log.rotationTime", l.RotationTime);
  d.Integer("log.rotationSize", l.RotationSize);
  d.Integer("log.rotationCount", l.RotationCount);
  d.Text("log.syslog.serviceName", l.syslog.ServiceName);
  d.Text("log.syslog.projectId", l.syslog.ProjectId);

  auto& m = c.MQ;
  d.Text("mq.type", m.Type);
  d.Dur("mq.timeout", m.Timeout);
  d.Text("mq.mqtt.host", m.MQTT.Host);
  d.Integer("mq.mqtt.port", m.MQTT.Port);
  d.Text("mq.mqtt.username", m.MQTT.Username);
  d.Text("mq.mqtt.password", m.MQTT.Password);
  d.Integer("mq.mqtt.keepAlive", m.MQTT.KeepAlive);
  d.Integer("mq.mqtt.connectTimeout", m.MQTT.ConnectTimeout);
  d.Integer("mq.mqtt.protocolVersion", m.MQTT.ProtocolVersion);
  d.Integer("mq.mqtt.bufferSize", m.MQTT.BufferSize);
  d.Integer("mq.mqtt.qos", m.MQTT.QoS);
  d.Text("mq.rabbit.host", m.Rabbit.Host);
  d.Integer("mq.rabbit.port", m.Rabbit.Port);
  d.Text("mq.rabbit.username", m.Rabbit.Username);
  d.Text("mq.rabbit.password", m.Rabbit.Password);
  d.Text("mq.rabbit.vHost", m.Rabbit.VHost);
  d.Text("mq.rabbit.exchange", m.Rabbit.Exchange);
  d.Text("mq.rabbit.queue", m.Rabbit.Queue);
  d.TextList("mq.kafka.brokers", m.Kafka.Brokers);
  d.Text("mq.kafka.version", m.Kafka.Version);
  d.Text("mq.kafka.groupID", m.Kafka.GroupID);
  d.Text("mq.kafka.clientID", m.Kafka.ClientID);
  d.Integer("mq.kafka.maxOpenRequests", m.Kafka.MaxOpenRequests);
  d.Text("mq.kafka.balancer", m.Kafka.Balancer);
  d.OptionalInteger("mq.kafka.partition", m.Kafka.Partition);
  d.OptionalBool("mq.kafka.autoCommit", m.Kafka.AutoCommit);

  d.Bool("pprof.enable", c.Pprof.Enable);
  d.Text("pprof.host", c.Pprof.Host);
  d.Text("pprof.port", c.Pprof.Port);
}

std::string Masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

template <class T>
std::string OptionalText(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "<nil>";
}

}  // namespace

std::expected<Options, int> ParseOptions(int argc, const char* const* argv) {
  CLI::App app{"rowcast: database acquisition driver"};
  app.get_formatter()->column_width(24);
  Options options;
  std::string project, service, group;
  auto* project_opt = app.add_option("--project", project, "项目id")->default_str("default");
  auto* service_opt = app.add_option("--serviceId", service, "服务id");
  auto* group_opt = app.add_option("--groupId", group, "组id");
  app.add_option("--config", options.config, "配置文件")->default_str("./etc/");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_name() != "CallForHelp") std::cerr << e.what() << "\n";
    std::cerr << app.help();
    return std::unexpected(2);
  }
  if (project_opt->count() > 0) options.project = project;
  if (service_opt->count() > 0) options.serviceId = service;
  if (group_opt->count() > 0) options.groupId = group;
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

std::string FormatSettings(const Config& c) {
  const auto& g = c.DriverGrpc;
  const auto& l = c.Log;
  const auto& m = c.MQ;
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} "
      "DriverGrpc:{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} RotationSize:{} "
      "RotationCount:{} Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} Timeout:{} "
      "MQTT:{{Host:{} Port:{} Username:{} Password:{} KeepAlive:{} ConnectTimeout:{} ProtocolVersion:{} "
      "BufferSize:{} QoS:{}}} "
      "Rabbit:{{Host:{} Port:{} Username:{} Password:{} VHost:{} Exchange:{} Queue:{}}} "
      "Kafka:{{Brokers:[{}] Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} Balancer:{} Partition:{} "
      "AutoCommit:{}}}}} "
      "Pprof:{{Enable:{} Host:{} Port:{}}}}}",
      c.ServiceID, c.GroupID.Load(), c.Project, c.Driver.ID, c.Driver.Name, g.Host, g.Port,
      FormatDuration(g.Health.RequestTime), g.Health.Retry, FormatDuration(g.WaitTime), FormatDuration(g.Timeout),
      g.Limit, static_cast<std::uint32_t>(l.Level), l.Format, l.Output, l.OutputFile, l.MaxAge, l.RotationTime,
      l.RotationSize, l.RotationCount, l.syslog.ServiceName, l.syslog.ProjectId, m.Type, FormatDuration(m.Timeout),
      m.MQTT.Host, m.MQTT.Port, m.MQTT.Username, Masked(m.MQTT.Password), m.MQTT.KeepAlive, m.MQTT.ConnectTimeout,
      m.MQTT.ProtocolVersion, m.MQTT.BufferSize, m.MQTT.QoS, m.Rabbit.Host, m.Rabbit.Port, m.Rabbit.Username,
      Masked(m.Rabbit.Password), m.Rabbit.VHost, m.Rabbit.Exchange, m.Rabbit.Queue, fmt::join(m.Kafka.Brokers, " "),
      m.Kafka.Version, m.Kafka.GroupID, m.Kafka.ClientID, m.Kafka.MaxOpenRequests, m.Kafka.Balancer,
      OptionalText(m.Kafka.Partition), OptionalText(m.Kafka.AutoCommit), c.Pprof.Enable, c.Pprof.Host, c.Pprof.Port);
}

}  // namespace rowcast::host
