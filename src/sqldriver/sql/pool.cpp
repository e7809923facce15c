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

class PooledRows final : public Rows {
 public:
  PooledRows(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn, std::unique_ptr<Cursor> cursor)
      : pool_(std::move(pool)), conn_(std::move(conn)), cursor_(std::move(cursor)) {}

  ~PooledRows() override {
    cursor_.reset();  // finishes with the connection before it goes back
    pool_->Put(std::move(conn_));
  }

  const std::vector<Column>& columns() const override { return cursor_->columns(); }
  Status ColumnNamesStatus() const override { return cursor_->ColumnNamesStatus(); }
  Status ColumnTypesStatus() const override { return cursor_->ColumnTypesStatus(); }

  Result<bool> Next() override {
    if (failure_) return Fail(*failure_);
    if (done_) return false;
    if (pool_->closed.load()) return Stop(Error(kClosed));
    Result<bool> more = cursor_->Next(row_);
    if (!more) return Stop(more.error());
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
    Result<std::unique_ptr<Cursor>> cursor = query(**conn);
    if (!cursor) {
      state_->Put(std::move(*conn));
      return Fail(cursor.error());
    }
    return std::make_unique<PooledRows>(state_, std::move(*conn), std::move(*cursor));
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
