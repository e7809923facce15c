#include "sdk/logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>

#include "sdk/logger/handler.h"
#include "sdk/logger/output.h"
#include "sdk/logger/scratch.h"

namespace rowcast::logger {

struct Logger::State {
  std::shared_ptr<const Handler> handler;  // with the output
  std::shared_ptr<Threshold> levelVar;     // what SetLevel changes
  std::shared_ptr<const Syslog> syslog;
  std::string attrs;                       // pre-rendered in the handler's form
};

// The default logger's reference. It is never destroyed, so that code running
// during static destruction can still log (and the rotating file stays open
// until the process ends).
class DefaultLoggerRef {
 public:
  static std::atomic<std::shared_ptr<const Logger::State>>& Current() {
    using Ref = std::atomic<std::shared_ptr<const Logger::State>>;
    alignas(Ref) static unsigned char storage[sizeof(Ref)];
    static Ref* const ref = std::construct_at(reinterpret_cast<Ref*>(storage), PlainProcessLogger());
    return *ref;
  }

  static Logger Load() { return Logger(Current().load()); }
  static void Flush() { Current().load()->handler->Flush(); }
  static std::uint64_t DroppedRecords() { return Current().load()->handler->DroppedRecords(); }

  // Records still queued when the process ends through exit() are written first.
  static void FlushAtExit() {
    static const bool registered = std::atexit([] { Flush(); }) == 0;
    (void)registered;
  }

  static void Store(std::shared_ptr<const Handler> handler, std::shared_ptr<Threshold> levelVar, Syslog syslog) {
    std::shared_ptr<const Logger::State> previous = Current().exchange(std::make_shared<const Logger::State>(
        Logger::State{std::move(handler), std::move(levelVar), std::make_shared<const Syslog>(std::move(syslog)), {}}));
    // What the old output still has to write is written before InitLogger returns.
    previous->handler->Flush();
  }

 private:
  // Before InitLogger: the plain form on standard error at information and
  // above. Its threshold variable is not the handler's, so SetLevel is
  // accepted and has no visible effect.
  static std::shared_ptr<const Logger::State> PlainProcessLogger() {
    return std::make_shared<const Logger::State>(Logger::State{
        NewPlainHandler(std::make_shared<FdOutput>(STDERR_FILENO)),
        std::make_shared<Threshold>(static_cast<int>(RecordLevel::kInfo)), std::make_shared<const Syslog>(), {}});
  }
};

namespace {

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

void FormatMessage(std::string& out, fmt::string_view f, fmt::format_args args) {
  try {
    fmt::vformat_to(std::back_inserter(out), f, args);
  } catch (const std::exception& e) {
    // A formatter that throws must not take the caller down with it.
    out += "%!(";
    out += e.what();
    out += ')';
  }
}

}  // namespace

Logger::Logger(std::shared_ptr<const State> state)
    : state_(std::move(state)), threshold_(&state_->handler->threshold()) {}

Logger Logger::Derive(std::string attrs) const {
  return Logger(std::make_shared<const State>(State{state_->handler, state_->levelVar, state_->syslog, std::move(attrs)}));
}

const Syslog& Logger::syslog() const { return *state_->syslog; }

Logger Logger::WithField(std::initializer_list<std::pair<std::string_view, Value>> fields) const {
  std::string attrs = state_->attrs;
  for (const auto& [key, value] : fields) state_->handler->AppendValue(attrs, key, value);
  return Derive(std::move(attrs));
}

Logger Logger::NewData(const Value& v) const {
  std::string attrs = state_->attrs;
  state_->handler->AppendValue(attrs, "data", v);
  return Derive(std::move(attrs));
}

Logger Logger::WithContext(const Context& ctx) const {
  std::string attrs = state_->attrs;
  getFields(*state_->handler, attrs, ctx, Default().syslog());
  return Derive(std::move(attrs));
}

void Logger::SetLevel(LogLevel level) const {
  state_->levelVar->store(static_cast<int>(getLevel(level)), std::memory_order_relaxed);
}

void Logger::Log(RecordLevel level, fmt::string_view f, fmt::format_args args) const {
  ScratchBuffer message;
  FormatMessage(message.str(), f, args);
  state_->handler->Handle(Record{level, Now(), message.str(), state_->attrs, {}});
}

void Logger::LogContext(RecordLevel level, const Context& ctx, fmt::string_view f, fmt::format_args args) const {
  ScratchBuffer contextAttrs;
  getFields(*state_->handler, contextAttrs.str(), ctx, Default().syslog());
  ScratchBuffer message;
  FormatMessage(message.str(), f, args);
  state_->handler->Handle(Record{level, Now(), message.str(), state_->attrs, contextAttrs.str()});
}

void Logger::Fatal(fmt::string_view f, fmt::format_args args) const {
  Log(RecordLevel::kError, f, args);  // the error level is never suppressed
  state_->handler->Flush();
  std::_Exit(1);
}

TableDataLoggers::TableDataLoggers(const Context& ctx) : base_(Default()) {
  const Handler& handler = *base_.state_->handler;
  getFieldsBeforeTableData(handler, before_, ctx, base_.syslog());
  getFieldsAfterTableData(handler, after_, ctx);
}

Logger TableDataLoggers::For(std::string_view tableData) const {
  std::string attrs;
  attrs.reserve(base_.state_->attrs.size() + before_.size() + tableData.size() + after_.size() + 16);
  attrs += base_.state_->attrs;
  attrs += before_;
  getTableDataField(*base_.state_->handler, attrs, tableData);
  attrs += after_;
  return base_.Derive(std::move(attrs));
}

void InitLogger(const Config& config) {
  auto levelVar = std::make_shared<Threshold>(static_cast<int>(getLevel(config.Level)));
  std::shared_ptr<const Handler> handler = NewHandler(config, levelVar);
  // Every component of this process logs through this package, so replacing
  // the default logger redirects all plain log output as well.
  DefaultLoggerRef::Store(std::move(handler), std::move(levelVar), config.Syslog);
  DefaultLoggerRef::FlushAtExit();
}

Logger Default() { return DefaultLoggerRef::Load(); }

Logger WithContext(const Context& ctx) { return Default().WithContext(ctx); }
void SetLevel(LogLevel level) { Default().SetLevel(level); }
bool IsLevelEnabled(LogLevel level) { return Default().IsLevelEnabled(level); }
void Flush() { DefaultLoggerRef::Flush(); }
std::uint64_t DroppedRecords() { return DefaultLoggerRef::DroppedRecords(); }

}  // namespace rowcast::logger
