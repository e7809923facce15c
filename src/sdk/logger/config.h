// Config: the logger settings, read by the host from the "log" section of its
// settings. Host defaults are applied by the settings loader, not here; the
// member initialisers below are what an empty record means.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/logger/level.h"

namespace rowcast::logger {

// Identity of this service in log records (written under "service" and
// "projectId" by loggers made with WithContext).
struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = InfoLevel;  // initial threshold
  // Exactly "json" selects JSON records; any other text selects key=value lines.
  std::string Format = "json";
  // Exactly "stderr": standard error; exactly "file" with a non-empty
  // OutputFile: the size-rotated file; anything else: standard output.
  std::string Output = "stdout";
  std::string OutputFile;
  std::int64_t MaxAge = 0;         // days; rotated files older than this are deleted; 0: never
  std::int64_t RotationTime = 0;   // accepted and ignored: rotation is by size only
  std::int64_t RotationSize = 0;   // megabytes; 0 means 100
  std::uint64_t RotationCount = 0; // rotated files kept; 0: all (MaxAge still applies)
  logger::Syslog Syslog;           // key log.syslog
};

}  // namespace rowcast::logger
