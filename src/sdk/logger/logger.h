// logger: the one logging facility of the process.
//
// A Logger writes records — a time, a level, a message and an ordered list of
// key/value attributes — through a handler (handler.h) to an output
// (output.h): standard output, standard error or a size-rotated file. Records
// are JSON objects or key=value lines, one per line.
//
// Levels. The settings and SetLevel speak LogLevel (six steps); records are
// written at four record levels (level.h). A logger writes a record when its
// level is at or above the threshold, an atomic record level shared by the
// logger, every logger derived from it and their handler. The level is
// tested before the message is formatted, so a suppressed record costs an
// atomic load and a compare; callers that build expensive arguments still
// check IsLevelEnabled first.
//
// Attributes. WithField, NewData and WithContext return new loggers that
// share handler, output and threshold with their parent and carry more
// attributes, appended behind the parent's. Attributes are rendered into the
// handler's form once, when the logger is derived, and copied into every
// record. WithContext adds the log context fields of a request context
// (context_fields.h); the usual way to log in a task is
//     logger::WithContext(ctx).Infof("启动驱动: {}", name);
//
// Messages use fmt syntax: "...f" operations format their arguments with the
// format text; "...ln" operations write each argument in its default form
// ("{}"; an Error as its text), separated by single spaces.
//
// The default logger. Default() returns the process-wide logger. Until
// InitLogger runs it writes the plain form ("2024/05/06 10:11:12 INFO msg
// key=value") to standard error at information and above, whatever SetLevel
// says. InitLogger builds the configured handler and output and replaces it;
// loggers derived earlier keep the old ones.
//
// Thread-safety: a Logger is immutable apart from its threshold and may be
// copied (cheaply: one shared_ptr) and shared freely. Replacing the default
// logger and changing a threshold are safe while other threads log. Records
// of concurrent threads never interleave within a line.
//
// Writing. The configured outputs write records on a writer thread of their
// own once records come fast, many per write(2) (background_output.h): a
// record is then in the output a few milliseconds after its call returns,
// an error-level record before its call returns, and everything at Flush,
// at InitLogger (for the output it replaces) and at exit().
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/value.h"
#include "sdk/logger/config.h"
#include "sdk/logger/context_fields.h"
#include "sdk/logger/level.h"
#include "sdk/logger/log_error.h"

namespace rowcast::logger {

namespace detail {

// "{} {} {}": the format of a line of N operands.
template <std::size_t N>
inline constexpr auto kLineFormat = [] {
  std::array<char, (N == 0 ? 1 : 3 * N - 1)> text{};
  for (std::size_t i = 0; i < N; ++i) {
    text[3 * i] = '{';
    text[3 * i + 1] = '}';
    if (i + 1 < N) text[3 * i + 2] = ' ';
  }
  return text;
}();

template <std::size_t N>
constexpr fmt::string_view LineFormat() {
  return N == 0 ? fmt::string_view() : fmt::string_view(kLineFormat<N>.data(), 3 * N - 1);
}

// In a line an error is written as its text.
inline const std::string& LineOperand(const Error& err) { return err.text(); }
template <class T>
const T& LineOperand(const T& v) {
  return v;
}

}  // namespace detail

class Logger {
 public:
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(RecordLevel::kDebug, fmt::string_view(f), a...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(RecordLevel::kInfo, fmt::string_view(f), a...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(RecordLevel::kWarn, fmt::string_view(f), a...); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(RecordLevel::kError, fmt::string_view(f), a...); }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const { Logf(RecordLevel::kInfo, fmt::string_view(f), a...); }

  template <class... A>
  void Debugln(const A&... a) const { Logln(RecordLevel::kDebug, a...); }
  template <class... A>
  void Infoln(const A&... a) const { Logln(RecordLevel::kInfo, a...); }
  template <class... A>
  void Warnln(const A&... a) const { Logln(RecordLevel::kWarn, a...); }
  template <class... A>
  void Errorln(const A&... a) const { Logln(RecordLevel::kError, a...); }
  template <class... A>
  void Println(const A&... a) const { Logln(RecordLevel::kInfo, a...); }

  // Write an error record, then end the process at once with exit status 1:
  // no exit handlers, no destructors, no clean-up of the queue.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Fatal(fmt::string_view(f), fmt::make_format_args(a...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Fatal(detail::LineFormat<sizeof...(A)>(), fmt::make_format_args(detail::LineOperand(a)...));
  }

  // As Debugf..Errorf, with the log fields of `ctx` added to this record only.
  template <class... A>
  void DebugContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    LogfContext(RecordLevel::kDebug, ctx, fmt::string_view(f), a...);
  }
  template <class... A>
  void InfoContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    LogfContext(RecordLevel::kInfo, ctx, fmt::string_view(f), a...);
  }
  template <class... A>
  void WarnContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    LogfContext(RecordLevel::kWarn, ctx, fmt::string_view(f), a...);
  }
  template <class... A>
  void ErrorContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    LogfContext(RecordLevel::kError, ctx, fmt::string_view(f), a...);
  }

  // A logger with these attributes appended; values that are lists, maps or
  // bytes are written in their JSON form.
  Logger WithField(std::initializer_list<std::pair<std::string_view, Value>> fields) const;
  // A logger with the one attribute "data" = v appended.
  Logger NewData(const Value& v) const;
  // A logger with the log context fields of `ctx` appended.
  Logger WithContext(const Context& ctx) const;

  // Sets the shared threshold to getLevel(level).
  void SetLevel(LogLevel level) const;
  // Whether a record at getLevel(level) would be written.
  bool IsLevelEnabled(LogLevel level) const { return Enabled(getLevel(level)); }

  // The identity this logger was made with.
  const Syslog& syslog() const;

 private:
  struct State;
  friend class DefaultLoggerRef;
  friend class TableDataLoggers;

  explicit Logger(std::shared_ptr<const State> state);
  Logger Derive(std::string attrs) const;

  bool Enabled(RecordLevel level) const {
    return static_cast<int>(level) >= threshold_->load(std::memory_order_relaxed);
  }
  template <class... A>
  void Logf(RecordLevel level, fmt::string_view f, const A&... a) const {
    if (Enabled(level)) Log(level, f, fmt::make_format_args(a...));
  }
  template <class... A>
  void Logln(RecordLevel level, const A&... a) const {
    if (Enabled(level))
      Log(level, detail::LineFormat<sizeof...(A)>(), fmt::make_format_args(detail::LineOperand(a)...));
  }
  template <class... A>
  void LogfContext(RecordLevel level, const Context& ctx, fmt::string_view f, const A&... a) const {
    if (Enabled(level)) LogContext(level, ctx, f, fmt::make_format_args(a...));
  }
  void Log(RecordLevel level, fmt::string_view f, fmt::format_args args) const;
  void LogContext(RecordLevel level, const Context& ctx, fmt::string_view f, fmt::format_args args) const;
  [[noreturn]] void Fatal(fmt::string_view f, fmt::format_args args) const;

  std::shared_ptr<const State> state_;
  const std::atomic<int>* threshold_;  // the handler's threshold, kept alive by state_
};

// The loggers of one context that differ only in "tableData", one per device
// of a table: For(device) writes what WithContext(NewTableDataContext(ctx,
// device)) writes, the context's own fields rendered once for all devices
// instead of once per device. Made on the default logger of the time.
class TableDataLoggers {
 public:
  explicit TableDataLoggers(const Context& ctx);
  Logger For(std::string_view tableData) const;

 private:
  Logger base_;
  std::string before_;  // the context's fields before tableData
  std::string after_;   // and after it
};

// Builds the output and handler `config` asks for and makes a logger on
// them, with a new threshold getLevel(config.Level) and config.Syslog, the
// default logger.
void InitLogger(const Config& config);
// The current default logger.
Logger Default();
// Default().WithContext(ctx).
Logger WithContext(const Context& ctx);
// Default().SetLevel(level); no visible effect before InitLogger.
void SetLevel(LogLevel level);
// Default().IsLevelEnabled(level).
bool IsLevelEnabled(LogLevel level);
// Waits until every record the default logger has taken is in its output
// or dropped. For paths that end the process without unwinding; a process
// that ends through exit() flushes the default logger itself.
void Flush();
// Records the default logger's output dropped since InitLogger: it could not
// keep up (a full queue) or refused them (a full disk).
std::uint64_t DroppedRecords();

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) { Default().Debugf(f, std::forward<A>(a)...); }
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) { Default().Infof(f, std::forward<A>(a)...); }
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) { Default().Warnf(f, std::forward<A>(a)...); }
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) { Default().Errorf(f, std::forward<A>(a)...); }
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) { Default().Fatalf(f, std::forward<A>(a)...); }
template <class... A>
void Errorln(const A&... a) { Default().Errorln(a...); }

}  // namespace rowcast::logger
