// The seven request streams of the platform session, as the session's
// supervisors see them: their names in the log, and ServeStream, which opens
// one stream and serves it until it ends (streams.cpp).
//
// Serving a stream: the receive loop reads one request after another and
// starts one task per request on the session's TaskPool; the task calls the
// driver under a fault guard, wraps the outcome in a GrpcResult and sends
// the reply on the same stream. Sends on one stream are serialised. The
// Start stream first does its bookkeeping in the receive loop (log level,
// group id, configuration cache).
//
// Internal to the session; thread-safety as the session's.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/task_pool.h"
#include "sdk/api/driver.h"
#include "sdk/logger/logger.h"
#include "sdk/platform/session.h"

namespace rowcast::platform {

class Connection;

// How one stream is known in the log.
struct StreamName {
  std::string_view name;    // the procedure, e.g. "SchemaStream"
  std::string_view prefix;  // start of its log messages
  std::string_view module;  // its log context's module
};

// In the order the supervisors are started.
inline constexpr std::array<StreamName, 7> kStreamNames{{
    {"SchemaStream", "schema", "Schema"},
    {"StartStream", "start", "启动驱动"},
    {"RunStream", "执行指令", "执行指令"},
    {"WriteTagStream", "写数据点", "写数据点"},
    {"BatchRunStream", "批量执行指令", "批量执行指令"},
    {"DebugStream", "调试", "调试"},
    {"HttpProxyStream", "httpProxy", "Http代理"},
}};

// What the streams use of the session.
struct StreamEnv {
  api::App& app;
  std::shared_ptr<api::Driver> driver;  // null while no driver is loaded
  const Settings& settings;
  HostState host;
  TaskPool& tasks;
  std::atomic<std::int32_t>& streamCount;
};

// Opens stream number `stream` (index into kStreamNames) on `conn` with the
// outgoing metadata of `ctx` and serves it until it ends. Returns the error
// that ended it: a stream never ends without one, the platform ending it
// normally included ("EOF").
Status ServeStream(const StreamEnv& env, std::size_t stream, const std::shared_ptr<Connection>& conn,
                   const Context& ctx);

// Log contexts: `ctx` with the module and, when the group id `group` is not
// empty at this moment, the group.
Context WithGroup(const Context& ctx, const SharedText& group);
Context LogContext(std::string_view module, const SharedText& group, const Context& ctx = Context());
// A logger for `ctx`, carrying `err` (detail, suggest, focus) when given.
logger::Logger LogWith(const Context& ctx, const std::optional<Error>& err = std::nullopt);

}  // namespace rowcast::platform
