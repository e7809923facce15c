// Command-line options of platform-sim, the stand-in for the platform's
// DriverService that tests and the demo run the driver host against.
//
// ParseOptions reads everything the server needs before it listens: the
// port, the HealthCheck answer with its optional error entries, the bytes of
// the Start configuration file and the stream metadata the host is expected
// to attach. Nothing is read from disk later.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver.pb.h"
#include "sdk/base/error.h"

namespace rowcast::platform_sim {

// The plain-text identity a host should send as stream metadata; an absent
// entry is not compared (its key must still be there, in hex).
struct ExpectedMetadata {
  std::optional<std::string> service_id;
  std::optional<std::string> project_id;
  std::optional<std::string> driver_id;
  std::optional<std::string> driver_name;
};

struct SimOptions {
  int port = 0;  // 0: let the system pick a free port
  ::driver::HealthCheckResponse::ServingStatus health = ::driver::HealthCheckResponse::SERVING;
  std::vector<::driver::Error> health_errors;  // sent with SERVING answers only
  std::optional<std::string> start_config;     // bytes of --start-config
  ExpectedMetadata expected;
};

// Marks the error ParseOptions returns for --help: its text is the usage text
// and the program should print it and exit 0.
struct HelpRequested {};

// Parses argv (argv[0] is the program). Fails with a usage message on unknown
// options, a missing --port, an unknown status name, --health-errors that are
// not a JSON list of {"code":<ErrorCode name>,"message":<text>} objects, or an
// unreadable --start-config file.
Result<SimOptions> ParseOptions(std::span<char* const> argv);

// Parses an answer name as accepted by --health and the `health` command.
Result<::driver::HealthCheckResponse::ServingStatus> ParseServingStatus(const std::string& name);

// Parses the --health-errors list.
Result<std::vector<::driver::Error>> ParseHealthErrors(const std::string& json);

}  // namespace rowcast::platform_sim
