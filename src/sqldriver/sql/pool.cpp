// The shared connection pool behind every back end.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include "sdk/base/ascii.h"
#include "sdk/base/mutex.h"
#include "sdk/numberx/parse.h"
#include "sqldriver/sql/connection.h"

namespace rowcast::sql {
namespace {

constexpr const char* kClosed = "sql: database is closed";

// What a pool and the Rows it handed out share: Rows may outlive the Pool.
struct PoolState {
  PoolState(Connector c, Options o) : connector(std::move(c)), options(std::move(o)) {}

  // Constant after construction.
  const Connector connector;
  const Options options;

  std::atomic<bool> closed{false};
  Mutex mu;
  std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(mu);

  // An idle connection that is still usable, or a new one made by `deadline`.
  // Dead idle connections are closed on the way.
  Result<std::unique_ptr<Connection>> Take(Clock::time_point deadline) {
    while (std::unique_ptr<Connection> candidate = PopIdle()) {
      if (candidate->UsableAfterIdle()) return candidate;
    }
    return connector(deadline);
  }

  // The most recently returned idle connection, or null.
  std::unique_ptr<Connection> PopIdle() {
    MutexLock lock(mu);
    if (idle.empty()) return nullptr;
    std::unique_ptr<Connection> conn = std::move(idle.back());
    idle.pop_back();
    return conn;
  }

  // Gives `conn` back: kept when the pool is open, the connection usable and
  // there is room; closed otherwise.
  void Put(std::unique_ptr<Connection> conn) {
    if (closed.load() || !conn->Usable()) return;
    MutexLock lock(mu);
    if (closed.load() || static_cast<int>(idle.size()) >= options.max_idle) return;
    idle.push_back(std::move(conn));
  }
};

// Stops the statement running on a connection once the context it runs
// under is done. It watches from a thread of its own, and only when that
// context can be done at all: a statement under the root context costs
// nothing more.
class StatementWatch {
 public:
  StatementWatch(const Context& ctx, Connection& conn) {
    if (!ctx.CanBeDone()) return;
    std::function<void()> cancel = conn.Canceller();
    if (!cancel) return;
    auto [watching, stop] = ctx.WithCancel();
    stop_.emplace(stop);
    thread_ = std::thread([this, ctx, watching = std::move(watching), cancel = std::move(cancel)] {
      watching.Wait();
      if (ctx.Err()) return;  // the statement ended first
      cancel();
      stopped_statement_.store(true);
    });
  }
  ~StatementWatch() { Stop(); }
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // Ends the watch. A context that is done by now has had its statement
  // stopped when this returns.
  void Stop() {
    if (stop_) (*stop_)();
    if (thread_.joinable()) thread_.join();
  }
  // Whether the statement was stopped; a connection whose statement was is
  // not used again. Final after Stop.
  bool stopped_statement() const { return stopped_statement_.load(); }

 private:
  std::optional<Context::CancelFunc> stop_;
  std::atomic<bool> stopped_statement_{false};
  std::thread thread_;
};

// A failure of a statement whose context is done is reported as the
// context's error ("context deadline exceeded", "context canceled"), with
// the back end's error as its cause.
Error StatementError(const Context& ctx, Error error) {
  if (Status done = ctx.Err(); !done) return Error::Wrap(done.error().text(), std::move(error));
  return error;
}

class PooledRows final : public Rows {
 public:
  PooledRows(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn, std::unique_ptr<Cursor> cursor,
             Context ctx, std::unique_ptr<StatementWatch> watch)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        cursor_(std::move(cursor)),
        ctx_(std::move(ctx)),
        watch_(std::move(watch)) {}

  ~PooledRows() override {
    watch_->Stop();   // a statement whose context is done is stopped first, so
    cursor_.reset();  // that finishing with the connection does not read its rest
    if (!watch_->stopped_statement()) pool_->Put(std::move(conn_));
  }

  const std::vector<Column>& columns() const override { return cursor_->columns(); }
  Status ColumnNamesStatus() const override { return cursor_->ColumnNamesStatus(); }
  Status ColumnTypesStatus() const override { return cursor_->ColumnTypesStatus(); }

  Result<bool> Next() override {
    if (failure_) return Fail(*failure_);
    if (done_) return false;
    if (pool_->closed.load()) return Stop(Error(kClosed));
    if (Status s = ctx_.Err(); !s) return Stop(s.error());
    Result<bool> more = cursor_->Next(row_);
    if (!more) return Stop(StatementError(ctx_, more.error()));
    if (!*more) done_ = true;
    return more;
  }

  const std::vector<Value>& values() const override { return row_; }

 private:
  std::unexpected<Error> Stop(Error error) {
    failure_ = error;
    row_.clear();
    return Fail(std::move(error));
  }

  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> conn_;  // declared before cursor_: outlives it
  std::unique_ptr<Cursor> cursor_;
  const Context ctx_;
  std::unique_ptr<StatementWatch> watch_;
  std::vector<Value> row_;
  std::optional<Error> failure_;
  bool done_ = false;
};

class SharedPool final : public Pool {
 public:
  SharedPool(Connector connector, const Options& options)
      : state_(std::make_shared<PoolState>(std::move(connector), options)) {}
  ~SharedPool() override { (void)Close(); }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::string_view statement) override {
    return Run(ctx, [&](Connection& conn) { return conn.Query(statement); });
  }

  Result<std::unique_ptr<Rows>> QueryParams(const Context& ctx, std::string_view statement,
                                            std::span<const Param> params) override {
    return Run(ctx, [&](Connection& conn) { return conn.QueryParams(statement, params); });
  }

  // Runs what `query` asks of a connection; the result holds the connection.
  template <class F>
  Result<std::unique_ptr<Rows>> Run(const Context& ctx, F&& query) {
    Result<std::unique_ptr<Connection>> conn = Acquire(ctx);
    if (!conn) return Fail(conn.error());
    auto watch = std::make_unique<StatementWatch>(ctx, **conn);
    Result<std::unique_ptr<Cursor>> cursor = query(**conn);
    if (!cursor) {
      watch->Stop();
      if (!watch->stopped_statement()) state_->Put(std::move(*conn));
      return Fail(StatementError(ctx, cursor.error()));
    }
    return std::make_unique<PooledRows>(state_, std::move(*conn), std::move(*cursor), ctx, std::move(watch));
  }

  Status Ping(const Context& ctx) override {
    Result<std::unique_ptr<Connection>> conn = Acquire(ctx);
    if (!conn) return Fail(conn.error());
    Status status = (*conn)->Ping();
    state_->Put(std::move(*conn));
    return status;
  }

  Status Close() override {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      MutexLock lock(state_->mu);
      state_->closed.store(true);
      idle.swap(state_->idle);
    }
    return {};  // `idle` closes its connections here, outside the lock
  }

 private:
  Result<std::unique_ptr<Connection>> Acquire(const Context& ctx) {
    if (state_->closed.load()) return Fail(kClosed);
    if (Status s = ctx.Err(); !s) return Fail(s.error());
    return state_->Take(ConnectDeadline(ctx, state_->options.connect_timeout));
  }

  std::shared_ptr<PoolState> state_;
};

}  // namespace

Result<std::unique_ptr<Rows>> Pool::QueryParams(const Context&, std::string_view, std::span<const Param>) {
  return Fail(kNoBoundParams);
}

Result<std::unique_ptr<Cursor>> Connection::QueryParams(std::string_view, std::span<const Param>) {
  return Fail(kNoBoundParams);
}

std::shared_ptr<Pool> MakePool(Connector connector, const Options& options) {
  return std::make_shared<SharedPool>(std::move(connector), options);
}

Clock::time_point ConnectDeadline(const Context& ctx, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  if (std::optional<Clock::time_point> d = ctx.Deadline()) deadline = std::min(deadline, *d);
  return deadline;
}

void EnableKeepAlive(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || (domain != AF_INET && domain != AF_INET6)) return;
  auto set = [fd](int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kTcpUserTimeout.count()));
}

bool SocketClosedOrReadable(int fd) {
  if (fd < 0) return true;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int n = ::poll(&p, 1, 0);
  if (n < 0) return true;
  return n > 0;  // readable while idle: EOF, or an error the server sent before closing
}

double ShortestDouble(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return f;
  return numberx::ParseFloat(std::string_view(buf, end)).value_or(f);
}

}  // namespace rowcast::sql
