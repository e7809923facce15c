/*
 * Turns the command line into SimOptions or into an error whose text the caller can print. CLI11
 * first fills plain local strings; ParseOptions then converts them one after another and returns
 * at the first failure, so a caller never gets half-filled options. ParseServingStatus and
 * ParseHealthErrors need no command line and can be called on their own.
 */
#include "options.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace rowcast::platform_sim {
namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  // Stream-buffer iterators pass on every byte, white space included, which formatted extraction
  // with >> would skip.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read --start-config file " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A code is a name of the enumeration or a number; a number may lie outside
// it, as a newer platform's code would.
Result<::driver::Error> ParseHealthError(const nlohmann::json& entry) {
  // The order of the tests matters: `entry` is const, and operator[] on a const JSON object must
  // not be asked for a key that is absent. A code such as 1.5 is refused here, being neither text
  // nor an integer.
  const bool code_ok = entry.is_object() && entry.contains("code") &&
                       (entry["code"].is_string() || entry["code"].is_number_integer());
  if (!code_ok || (entry.contains("message") && !entry["message"].is_string())) {
    return Fail("--health-errors: every entry must be {\"code\":<name or number>,\"message\":<text>}, got " +
                entry.dump());
  }
  ::driver::Error error;
  ::driver::Error::ErrorCode code;
  if (entry["code"].is_number_integer()) {
    code = static_cast<::driver::Error::ErrorCode>(entry["code"].get<int>());
  } else if (const std::string name = entry["code"].get<std::string>();
             !::driver::Error::ErrorCode_Parse(name, &code)) {
    return Fail("--health-errors: unknown error code " + name);
  }
  error.set_code(code);
  // A missing message becomes empty text; one of another type was refused above, so value() meets
  // only a string here.
  error.set_message(entry.value("message", ""));
  return error;
}

}  // namespace

Result<::driver::HealthCheckResponse::ServingStatus> ParseServingStatus(const std::string& name) {
  ::driver::HealthCheckResponse::ServingStatus status;
  // The match is exact, including case: "serving" is refused.
  if (!::driver::HealthCheckResponse::ServingStatus_Parse(name, &status)) {
    return Fail("unknown health status " + name +
                " (SERVING, NOT_SERVING, UNKNOWN or SERVICE_UNKNOWN)");
  }
  return status;
}

Result<std::vector<::driver::Error>> ParseHealthErrors(const std::string& json) {
  // With exceptions off, malformed text yields a discarded value, which is not an array either, so
  // the next line catches bad syntax and a wrong top-level type alike.
  const nlohmann::json list = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return Fail("--health-errors must be a JSON list");
  std::vector<::driver::Error> errors;
  // One bad entry refuses the whole list, while "[]" passes and gives no errors.
  for (const auto& entry : list) {
    auto error = ParseHealthError(entry);
    if (!error) return Fail(error.error());
    errors.push_back(*std::move(error));
  }
  return errors;
}

Result<SimOptions> ParseOptions(std::span<char* const> argv) {
  CLI::App app{"platform-sim: a stand-in for the platform's DriverService (plain-text gRPC on "
               "127.0.0.1). Prints one JSON event per line; reads commands from stdin."};
  SimOptions options;
  // Without --health this default goes through the same parse as a name given by the user.
  std::string health = "SERVING";
  std::string health_errors;
  std::string start_config;
  ExpectedMetadata& expected = options.expected;
  std::string service, project, driver, driver_name;

  app.add_option("--port", options.port, "listen on 127.0.0.1:N (0: pick a free port)")
      ->required()
      ->check(CLI::Range(0, 65535));
  app.add_option("--health", health, "HealthCheck answer (default SERVING)");
  app.add_option("--health-errors", health_errors,
                 R"(JSON list of {"code":"Run" or a number,"message":"..."} sent with SERVING answers)");
  app.add_option("--start-config", start_config,
                 "file sent as the config of a StartRequest on every StartStream opening");
  // The option handles are kept because the strings alone cannot tell an option left out from one
  // given an empty value.
  auto* service_opt = app.add_option("--expect-service", service, "expected service id");
  auto* project_opt = app.add_option("--expect-project", project, "expected project id");
  auto* driver_opt = app.add_option("--expect-driver", driver, "expected driver id");
  auto* name_opt = app.add_option("--expect-driver-name", driver_name, "expected driver name");

  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to stand first. Otherwise --help
    // would lose the HelpRequested payload, and Run would print to stderr and return 2.
    return Fail(Error(app.help()).WithPayload(HelpRequested{}));
  } catch (const CLI::ParseError& e) {
    return Fail(std::string(e.what()) + "\n" + app.help());
  }

  auto status = ParseServingStatus(health);
  if (!status) return Fail(status.error());
  options.health = *status;
  // Empty text counts as not given, here and for --start-config below.
  if (!health_errors.empty()) {
    auto errors = ParseHealthErrors(health_errors);
    if (!errors) return Fail(errors.error());
    options.health_errors = *std::move(errors);
  }
  if (!start_config.empty()) {
    auto bytes = ReadWholeFile(start_config);
    if (!bytes) return Fail(bytes.error());
    // An empty file still sets the optional, so StartRequests are then sent with an empty config.
    options.start_config = *std::move(bytes);
  }
  // Each test asks whether the option occurred on the command line; one left out keeps its entry
  // absent, and the value is then not compared.
  if (*service_opt) expected.service_id = service;
  if (*project_opt) expected.project_id = project;
  if (*driver_opt) expected.driver_id = driver;
  if (*name_opt) expected.driver_name = driver_name;
  return options;
}

}  // namespace rowcast::platform_sim
