// Log levels: the six-step LogLevel scale of the settings and of SetLevel, and
// the four record levels that records are written at.
//
// A threshold is a record level; a record is written when its level is at or
// above the threshold. getLevel maps the settings scale onto record levels
// (PanicLevel, FatalLevel and ErrorLevel all select error; any unnamed value
// selects information). Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace rowcast::logger {

enum LogLevel : std::uint32_t { PanicLevel = 0, FatalLevel, ErrorLevel, WarnLevel, InfoLevel, DebugLevel };

// Ordered debug < information < warning < error; the numbers are the ones the
// structured records use for comparison.
enum class RecordLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

RecordLevel getLevel(LogLevel level);

// "DEBUG", "INFO", "WARN" or "ERROR": the level as written into records.
std::string_view LevelName(RecordLevel level);

}  // namespace rowcast::logger
