/*
 * Maps settings levels to record levels, and record levels to their names, by switches that fall
 * back to information.
 */
#include "sdk/logger/level.h"

namespace rowcast::logger {

RecordLevel getLevel(LogLevel level) {
  switch (level) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel: return RecordLevel::kError;
    case WarnLevel: return RecordLevel::kWarn;
    case InfoLevel: return RecordLevel::kInfo;
    case DebugLevel: return RecordLevel::kDebug;
  }
  // Reachable: the enum's underlying type is fixed, so a cast such as LogLevel(9) is a valid
  // value.
  return RecordLevel::kInfo;  // any unnamed value
}

std::string_view LevelName(RecordLevel level) {
  switch (level) {
    case RecordLevel::kDebug: return "DEBUG";
    case RecordLevel::kInfo: return "INFO";
    case RecordLevel::kWarn: return "WARN";
    case RecordLevel::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace rowcast::logger
