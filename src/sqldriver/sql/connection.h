// The part of the SQL client that every back end plugs into.
//
// A back end supplies a Connector, which makes one Connection, and the
// Connection runs statements as Cursors. MakePool wraps a Connector into the
// public Pool: idle connections, making new ones on demand, dropping failed
// ones and closing are written once here, for all back ends.
//
// Thread-safety: a Connection (and the Cursor reading on it) is used by one
// thread at a time; the pool guarantees that. A Connector may be called from
// several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/value.h"
#include "sqldriver/sql/sql.h"

namespace rowcast::sql {

// A result being read on a connection. It borrows its connection: the
// connection outlives it and runs nothing else meanwhile.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual const std::vector<Column>& columns() const = 0;
  // As Rows: only a back end that describes a result after running it can fail here.
  virtual Status ColumnNamesStatus() const { return {}; }
  virtual Status ColumnTypesStatus() const { return {}; }
  // Reads the next row into `row` (one Value per column): true when there was
  // one, false at the end.
  virtual Result<bool> Next(std::vector<Value>& row) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Runs `statement`; the cursor reads its result.
  virtual Result<std::unique_ptr<Cursor>> Query(std::string_view statement) = 0;
  // Runs `statement` with `params` bound to its placeholders (see Param).
  virtual Result<std::unique_ptr<Cursor>> QueryParams(std::string_view statement, std::span<const Param> params);
  // Checks the connection with a round trip to the server where there is one.
  virtual Status Ping() = 0;
  // False once the connection failed in a way that leaves it unusable (lost,
  // closed by the server); the pool then closes it instead of keeping it.
  // May look at the socket without blocking, so a connection that the server
  // closed while it sat idle is noticed before it is used again.
  virtual bool Usable() = 0;
  // Whether a connection that sat idle in the pool may run the next
  // statement; the pool asks before handing it out again, outside its lock.
  // A client that cannot look at its socket checks with a round trip here,
  // so that a connection the server ended meanwhile fails no statement.
  virtual bool UsableAfterIdle() { return Usable(); }
  // What stops the statement this connection is running, from another
  // thread: the statement then fails soon with the back end's error. Harmless
  // when the connection runs nothing; valid while the connection lives.
  // Empty when the back end cannot stop a statement.
  virtual std::function<void()> Canceller() { return {}; }
};

// Makes one connection; gives up at `deadline`.
using Connector = std::function<Result<std::unique_ptr<Connection>>(Clock::time_point deadline)>;

// A pool that makes its connections with `connector`.
std::shared_ptr<Pool> MakePool(Connector connector, const Options& options);

// The point at which making a connection for `ctx` gives up: the context's
// deadline or `timeout` from now, whichever comes first.
Clock::time_point ConnectDeadline(const Context& ctx, std::chrono::milliseconds timeout);

// Statements have no deadline, so a connection whose server vanished (host
// gone, network cut) must be noticed by TCP itself, not after the kernel's
// defaults of two hours and more: keepalive probes start after 30 seconds
// without traffic and the connection fails once 3 of them, 10 seconds apart,
// went unanswered; data sent and unacknowledged for as long ends it too
// (TCP_USER_TIMEOUT).
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveCount = 3;
inline constexpr std::chrono::milliseconds kTcpUserTimeout = kKeepAliveIdle + kKeepAliveCount * kKeepAliveInterval;

// Sets the timings above on the TCP socket `fd`, for the clients that take
// them in no other way; leaves other sockets as they are.
void EnableKeepAlive(int fd);

// True when the peer has closed the socket `fd` or sent something nobody
// asked for (an error before closing); never blocks. For connections kept idle.
bool SocketClosedOrReadable(int fd);

// The refusal of a back end that binds no parameters.
inline constexpr const char* kNoBoundParams = "sql: this back end takes no bound parameters";

// Helpers the back ends share. (Number texts are read by numberx's parsers.)
// The double that shows as the same shortest decimal as `f` (0.1f -> 0.1).
double ShortestDouble(float f);

}  // namespace rowcast::sql
