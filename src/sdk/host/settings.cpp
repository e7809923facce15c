/*
 * Turns the command line, defaults, settings file and environment into one typed Config, and
 * renders that record back as a log line or a Markdown table. ParseOptions comes first and yields
 * Options or an exit status; LoadSettings then layers the sources in a LayeredSettings and decodes
 * them. Description functions hand each key, with a pointer to its target field, to a callback, so
 * registering defaults, decoding, printing and spotting unknown keys are separate passes over the
 * same list. Decoder holds the first error of its pass, which LoadSettings checks once the pass is
 * over. The driver's fields are turned to text during loading, because FormatSettings is given
 * only the Config.
 */
#include "sdk/host/settings.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <variant>
#include <cstdio>
#include <iostream>

#include "sdk/base/ascii.h"
#include "sdk/base/nearest_name.h"
#include "sdk/host/layered_settings.h"
#include "sdk/mq/mq.h"

namespace rowcast::host {

namespace {

// Types the values of LayeredSettings into record fields. The first failure
// is kept; later fields are still visited but not reported.
class Decoder {
 public:
  // Holds a reference, so the LayeredSettings must outlive the decoder; LoadSettings declares it
  // first.
  explicit Decoder(const LayeredSettings& s) : s_(s) {}

  // Like the other readers, leaves `out` as it was when the key is absent, null or of the wrong
  // shape, so a field's initial value survives.
  void Text(const char* key, std::string& out) {
    auto node = Scalar(key, "string");
    if (node) out = node->Scalar();
  }

  // Int selects both the accepted range and the wording of errors; a signed type reports "int", an
  // unsigned one "uint".
  template <class Int>
  void Integer(const char* key, Int& out) {
    auto node = Scalar(key, std::is_signed_v<Int> ? "int" : "uint");
    if (!node) return;
    if (auto v = ParseInteger<Int>(key, node->Scalar())) out = *v;
  }

  // Presence is tested first because Integer leaves its target alone when there is nothing to
  // read: without the test, a key nobody set would end up as 0 instead of nullopt.
  template <class Int>
  void OptionalInteger(const char* key, std::optional<Int>& out) {
    if (!s_.Get(key)) return;
    Int v{};
    Integer(key, v);
    // Integer reports failure only through the shared error, so ok() stands in for a return value.
    // It is also false after an earlier key failed, which does no harm since the whole load is
    // then refused.
    if (ok()) out = v;
  }

  // Accepts just the spellings listed: "yes", "on" or "tRUE" are errors, while an empty text
  // counts as false.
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

  // The parser's own message is wrapped with the key, as the duration text alone would not tell
  // the operator which setting to correct.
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
    // Cleared only once a value is known to exist, so a set key replaces the field's initial list
    // instead of adding to it, and an empty text gives an empty list.
    out.clear();
    if (node->IsSequence()) {
      for (const auto& item : *node) {
        // Items already taken stay in `out` on this path; the recorded error makes LoadSettings
        // drop the whole record.
        if (!item.IsScalar()) return Report(fmt::format("'{}' expected a list of texts", key));
        out.push_back(item.Scalar());
      }
      return;
    }
    if (!node->IsScalar()) return Report(fmt::format("'{}' expected a list of texts, got a map", key));
    const std::string& text = node->Scalar();
    if (text.empty()) return;
    // Pieces are taken as they stand, neither trimmed nor skipped when empty: "a, b" gives "a" and
    // " b", and "a," gives "a" and "". For the last piece `comma` is npos, and substr cuts the
    // oversized count at the end of the text.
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
  // Gives nullopt both for a key with no value and for one holding a list or map; only the second
  // records an error. Callers treat the two alike and leave their field untouched. `type` serves
  // the message only.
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

  // Parses sign, base prefix and digits by hand, since from_chars accepts no "+" and no "0x". The
  // value is gathered as an unsigned 64-bit magnitude and checked against Int afterwards, so one
  // path serves every width.
  template <class Int>
  std::optional<Int> ParseInteger(const char* key, const std::string& text) {
    const char* kind = std::is_signed_v<Int> ? "int" : "uint";
    std::string_view t = text;
    bool negative = false;
    // The sign goes before the prefix is looked at, so "-0x10" is read as -16.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    // A prefix counts only with at least one character after it: "0x1F" is 31, but a bare "0x"
    // stays decimal and fails at the "x". A leading zero alone does not mean octal, so "010" is
    // 10.
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16;
    else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) base = 8;
    else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) base = 2;
    if (base != 10) t.remove_prefix(2);
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
    // from_chars stops at the first character it cannot use and still succeeds, so "12k" is caught
    // only by comparing `end` with the end of the text. A minus sign on an unsigned type is a
    // syntax error, even for "-0".
    const bool syntax = t.empty() || end != t.data() + t.size() || (negative && !std::is_signed_v<Int>);
    // A negative value may be one larger in magnitude than a positive one. For a 32-bit Int,
    // "2147483648" is refused while "-2147483648" passes, its magnitude being exactly max + 1.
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
    // Negated while still unsigned, where wrap-around is defined; negating after the cast would
    // overflow for the smallest value. For 5 this gives 2^64 - 5, which narrows to -5.
    if (negative) return static_cast<Int>(0 - magnitude);
    return static_cast<Int>(magnitude);
  }

  // Keeps the first error and drops later ones, so the operator sees the earliest key in
  // description order.
  void Report(std::string text) {
    if (!error_) error_ = Error(std::move(text));
  }

  const LayeredSettings& s_;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------------------
// The host's settings keys, in the order of the record; the platform
// connection's come from its record (platform::DescribeKeys), the queue's
// from its back ends (mq::DescribeKeys). Defaults, decoding, the "配置" line and the
// README's settings table all come from these descriptions.

using settings::Key;
using settings::KeyVisit;

// `c` is mutable because decoding writes through the pointers handed out here. A null default
// differs from "": null registers nothing, so the environment reaches such a key only where the
// file or an option defines it, while "" makes it defined but empty. The order of the calls is
// also the order of the "配置" line, where keys of one nested record must stay together or the
// record would be opened twice.
void DescribeHostKeys(Config& c, const KeyVisit& key) {
  key({"serviceId", ROWCAST_KEY_FIELD("", c, ServiceID), nullptr, "service id of this driver instance (required)"});
  key({"groupId", ROWCAST_KEY_FIELD("", c, GroupID), nullptr,
       "group id; a Start configuration's `groupId` replaces it"});
  key({"project", ROWCAST_KEY_FIELD("", c, Project), nullptr, "project id (the option's default: `default`)"});
  key({"driver.id", ROWCAST_KEY_FIELD("", c, Driver.ID), nullptr, "driver id (required)"});
  key({"driver.name", ROWCAST_KEY_FIELD("", c, Driver.Name), nullptr, "driver name (required)"});

  platform::DescribeKeys(c.DriverGrpc, key);

  key({"log.level", ROWCAST_KEY_FIELD("", c, Log.Level), "4", "0-2 error, 3 warning, 4 info, 5 debug"});
  key({"log.format", ROWCAST_KEY_FIELD("", c, Log.Format), "json",
       "`json` for JSON records, anything else for key=value lines"});
  key({"log.output", ROWCAST_KEY_FIELD("", c, Log.Output), "stdout", "`stdout`, `stderr` or `file`"});
  key({"log.outputFile", ROWCAST_KEY_FIELD("", c, Log.OutputFile), nullptr, "log file for output `file`"});
  key({"log.maxAge", ROWCAST_KEY_FIELD("", c, Log.MaxAge), nullptr, "days rotated files are kept (0: no limit)"});
  key({"log.rotationTime", ROWCAST_KEY_FIELD("", c, Log.RotationTime), nullptr, "accepted, no effect"});
  key({"log.rotationSize", ROWCAST_KEY_FIELD("", c, Log.RotationSize), nullptr,
       "rotate the file at this many MB (0: 100)"});
  key({"log.rotationCount", ROWCAST_KEY_FIELD("", c, Log.RotationCount), nullptr, "rotated files kept (0: all)"});
  key({"log.syslog.serviceName", ROWCAST_KEY_FIELD("", c, Log.Syslog.ServiceName), nullptr,
       "always set by the service: project-serviceId-driverId"});
  key({"log.syslog.projectId", ROWCAST_KEY_FIELD("", c, Log.Syslog.ProjectId), nullptr,
       "always set by the service: project"});

  // Called between the log and pprof keys so that the queue's fields appear at their place in the
  // record.
  mq::DescribeKeys(c.MQ, key);

  key({"pprof.enable", ROWCAST_KEY_FIELD("", c, Pprof.Enable), "false", "serve diagnostics under `/debug/pprof/`"});
  key({"pprof.host", ROWCAST_KEY_FIELD("", c, Pprof.Host), "", "its listen host"});
  key({"pprof.port", ROWCAST_KEY_FIELD("", c, Pprof.Port), "", "its listen port"});

  key({"metrics.address", ROWCAST_KEY_FIELD("", c, Metrics.Address), "",
       "listen address of `/metrics` (Prometheus), `/healthz` and `/readyz` (`host:port`, or `:port` for every "
       "interface); empty: not served"});
}

// Defaults are stored as text nodes and go through the same decoding as file values: "4" for
// log.level becomes a number only in DecodeKey. A malformed default would therefore fail the load
// like a malformed file.
void RegisterDefaults(LayeredSettings& s, const settings::Keys& keys) {
  keys([&](const Key& k) {
    if (k.fallback != nullptr) s.SetDefault(k.name, YAML::Node(k.fallback));
  });
}

// Picks the reader by the type of the field the key is bound to. The last branch takes whatever is
// left as an integer, so a new kind of field needs its own branch before it, and a matching one in
// FieldText.
void DecodeKey(Decoder& d, const Key& k) {
  const std::string name(k.name);
  std::visit(
      [&](auto* field) {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) d.Text(name.c_str(), *field);
        else if constexpr (std::is_same_v<T, logger::LogLevel>) {
          // Goes through a plain integer because Integer cannot fill an enumeration. Starting from
          // the current level keeps it when the key has no value.
          std::uint32_t level = *field;
          d.Integer(name.c_str(), level);
          *field = static_cast<logger::LogLevel>(level);
        } else if constexpr (std::is_same_v<T, Duration>) d.Dur(name.c_str(), *field);
        else if constexpr (std::is_same_v<T, bool>) d.Bool(name.c_str(), *field);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) d.TextList(name.c_str(), *field);
        else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) d.OptionalInteger(name.c_str(), *field);
        else if constexpr (std::is_same_v<T, std::optional<bool>>) d.OptionalBool(name.c_str(), *field);
        else d.Integer(name.c_str(), *field);
      },
      k.target);
}

// The fixed width hides the secret's length, while an empty result still shows that none was set.
std::string Masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

// A field's value as the "%+v" line shows it.
std::string FieldText(const Key& k) {
  return std::visit(
      [&](auto* target) -> std::string {
        const auto& field = *target;
        using T = std::remove_cvref_t<decltype(field)>;
        // k.secret is consulted for text fields only, so a key marked secret has to be bound to a
        // std::string.
        if constexpr (std::is_same_v<T, std::string>) return k.secret ? Masked(field) : field;
        else if constexpr (std::is_same_v<T, logger::LogLevel>) return fmt::format("{}", static_cast<std::uint32_t>(field));
        else if constexpr (std::is_same_v<T, Duration>) return FormatDuration(field);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return fmt::format("[{}]", fmt::join(field, " "));
        else if constexpr (std::is_same_v<T, std::optional<std::int32_t>> || std::is_same_v<T, std::optional<bool>>)
          return field ? fmt::format("{}", *field) : "<nil>";
        else return fmt::format("{}", field);
      },
      k.target);
}

// The segments of a dotted path.
std::vector<std::string_view> Segments(std::string_view path) {
  // The views point into the caller's text and are valid only as long as it is.
  // "Log.Syslog.ProjectId" gives three segments; a path without a dot gives itself.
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
    // The program name at index 0 stays whole even if its path holds "=". Only the first "="
    // splits, so "--config=a=b" yields "--config" and "a=b".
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
  // Supplies the text after an option's name. An option whose default text is empty shows it as a
  // quoted empty string, so that --serviceId does not end in a blank.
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
  // default_str changes only the help text. When --project is absent, options.project stays unset
  // and LoadSettings supplies "default" at the lowest precedence.
  auto* project_opt = app.add_option("--project", project, "项目id")->default_str("default");
  auto* service_opt = app.add_option("--serviceId", service, "服务id");
  auto* group_opt = app.add_option("--groupId", group, "组id");
  auto* config_opt = app.add_option("--config", options.config, "配置文件")->default_str("./etc/")->type_name("DIR");
  auto* instance_opt = app.add_option("--instance", instance, "实例配置文件: 不连接平台,由此文件启动,SIGHUP重读")
                           ->type_name("FILE");
  app.add_flag("--once", options.once, "单次运行(需--instance): 每个任务执行一次,消息写到标准输出");
  app.add_flag("--check", options.check, "检查配置(及--instance文件)后退出: 不连接任何服务,有误时状态为1");
  bool version = false;
  app.add_flag("--version", version, "显示版本后退出");
  // An option given twice takes its last value.
  for (CLI::Option* opt : {project_opt, service_opt, group_opt, config_opt, instance_opt})
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Shared exit for every refused command line: message if there is one, then the option list,
  // then status 2.
  const auto fail = [&](const std::string& message) -> std::expected<Options, int> {
    if (!message.empty()) std::cerr << message << "\n";
    std::cerr << app.help();
    return std::unexpected(2);
  };
  try {
    const std::vector<std::string> args = SplitAssignments(argc, argv);
    std::vector<const char*> split;
    // Iterates by reference because the pointers must refer to the strings in `args`, which stay
    // alive and unchanged until parse returns.
    for (const std::string& arg : args) split.push_back(arg.c_str());
    app.parse(static_cast<int>(split.size()), split.data());
  } catch (const CLI::ParseError& e) {
    // The parser signals --help by an exception too; its message is left out, so only the option
    // list is printed.
    return fail(e.get_name() == "CallForHelp" ? "" : e.what());
  }
  for (const std::string& extra : app.remaining())
    if (extra.starts_with("-")) return fail("The following argument was not expected: " + extra);
  // Copied only when the option was given, so that "--groupId=" (set to empty) stays distinct from
  // no option at all, which lets the environment and the file decide.
  if (project_opt->count() > 0) options.project = project;
  if (service_opt->count() > 0) options.serviceId = service;
  if (group_opt->count() > 0) options.groupId = group;
  if (instance_opt->count() > 0) options.instance = instance;
  // Tested after unknown options are refused but before the rules on combinations, so "--version
  // --once" still prints the version.
  if (version) {
    std::cout << "rowcast " << VERSION << std::endl;
    return std::unexpected(0);
  }
  if (options.once && !options.instance) return fail("--once requires --instance");
  if (options.once && options.check) return fail("--check runs nothing: leave out --once");
  return options;
}

namespace {

// The settings keys that are also command-line options, and so always defined.
bool IsOptionKey(std::string_view key) { return key == "project" || key == "serviceId" || key == "groupId"; }

// The host's keys bound to `config`, then the driver's.
settings::Keys AllKeys(Config& config, const settings::Keys& driver_keys) {
  // Captures both arguments by reference: the returned visitor must not be used once either is
  // gone. `driver_keys` may be empty and is tested before the call.
  return [&config, &driver_keys](const KeyVisit& key) {
    DescribeHostKeys(config, key);
    if (driver_keys) driver_keys(key);
  };
}

// {A:1 B:{C:2 D:3} E:4}: nested records open and close as the field paths of
// consecutive fields enter and leave them.
std::string NestedRecord(const std::vector<ShownField>& fields) {
  // `first` means that nothing stands yet in the innermost open record, so no space is due. It is
  // set again on opening a record and cleared after each field.
  std::string out = "{";
  std::vector<std::string_view> open;  // the records entered so far
  bool first = true;
  for (const ShownField& f : fields) {
    std::vector<std::string_view> path = Segments(f.field);
    // Counts the open records this field shares with the previous one, leaving out its last
    // segment, which is the field's own name. After Log.Syslog.ServiceName, the path
    // Log.Syslog.ProjectId shares two and closes nothing; Pprof.Enable shares none and closes
    // both.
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
    fmt::format_to(std::back_inserter(out), "{}:{}", path.back(), f.text);
    first = false;
  }
  // Closes the records the last field was in; the final brace closes the outermost one.
  out.append(open.size(), '}');
  return out + "}";
}

// The warnings about the file's keys that none of `keys` names: a key is
// known when a record reads it or when it heads known keys (an empty section).
std::vector<std::string> UnknownKeyWarnings(const LayeredSettings& s, const settings::Keys& keys) {
  std::vector<std::string> known;
  keys([&](const Key& k) { known.emplace_back(k.name); });
  const auto is_known = [&](const std::string& key) {
    // Compared without regard to case. The added dot makes a section match only whole segments:
    // "log" heads "log.level", but "lo" does not.
    const std::string lower = ascii::ToLower(key);
    return std::any_of(known.begin(), known.end(), [&](const std::string& name) {
      const std::string n = ascii::ToLower(name);
      return n == lower || n.starts_with(lower + ".");
    });
  };
  std::vector<std::string> warnings;
  for (const std::string& key : s.FileKeys()) {
    if (is_known(key)) continue;
    std::string line = "未知配置项,已忽略: " + key;
    if (std::optional<std::string> near = NearestName(key, known)) line += "; did you mean " + *near + "?";
    warnings.push_back(std::move(line));
  }
  return warnings;
}

}  // namespace

Result<Config> LoadSettings(const Options& options, const settings::Keys& driver_keys) {
  // The keys below point into this local, so every pass over them has to finish before it is
  // returned.
  Config config;
  const settings::Keys keys = AllKeys(config, driver_keys);
  LayeredSettings s;
  // All sources must be in place before the Decoder runs, as it reads each key once and sees only
  // what has been layered by then.
  RegisterDefaults(s, keys);
  s.BindOption("project", options.project, "default");
  s.BindOption("serviceId", options.serviceId, "");
  s.BindOption("groupId", options.groupId, "");
  if (auto read = s.ReadConfigFile(options.config); !read)
    return Fail(Error::Wrap("读取配置错误," + read.error().text(), read.error()));
  Decoder d(s);
  keys([&](const Key& k) { DecodeKey(d, k); });
  if (!d.ok()) return Fail(Error::Wrap("配置解析错误: " + d.error()->text(), *d.error()));
  // Runs after decoding, since FieldText reads the driver's records as they are at that moment;
  // earlier it would record their initial values.
  if (driver_keys)
    driver_keys([&](const Key& k) { config.DriverFields.push_back({std::string(k.field), FieldText(k)}); });
  config.UnknownKeys = UnknownKeyWarnings(s, keys);
  return config;
}

std::string FormatSettings(const Config& config) {
  // The key descriptions point into a mutable record; the line is built from
  // a copy.
  Config c = config;
  std::vector<ShownField> fields;
  // Uses the same descriptions as loading, so a key added there appears here too, with secrets
  // masked by FieldText.
  DescribeHostKeys(c, [&](const Key& k) { fields.push_back({std::string(k.field), FieldText(k)}); });
  fields.insert(fields.end(), config.DriverFields.begin(), config.DriverFields.end());
  return NestedRecord(fields);
}

std::string SettingsMarkdown(const settings::Keys& driver_keys) {
  // A record nobody loaded: for keys without a registered default, the table shows the initial
  // value of the field. Driver keys are bound to the driver's own records, so for them it shows
  // what those hold at the time of the call.
  Config zero;
  std::string out = "| Key | Default | Environment | Meaning |\n|---|---|---|---|\n";
  AllKeys(zero, driver_keys)([&](const Key& k) {
    std::string fallback = k.fallback != nullptr ? k.fallback : FieldText(k);
    // An unset optional and an empty list leave the cell blank, just as an empty text does.
    if (fallback == "<nil>" || fallback == "[]") fallback.clear();
    // The environment sets a key without a default only where the file holds it.
    const bool defined = k.fallback != nullptr || IsOptionKey(k.name);
    const std::string env = "`" + ascii::ToUpper(k.name) + "`" + (defined ? "" : " (key in the file)");
    fmt::format_to(std::back_inserter(out), "| `{}` | {} | {} | {} |\n", k.name,
                   fallback.empty() ? "" : "`" + fallback + "`", env, k.meaning);
  });
  return out;
}

}  // namespace rowcast::host
