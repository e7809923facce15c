#include "sqldriver/preview/preview.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "sdk/logger/logger.h"
#include "sqldriver/preview/http_reply.h"
#include "sqldriver/services/incremental_job.h"
#include "sqldriver/preview/swagger.h"
#include "sqldriver/sources/kinds.h"

namespace rowcast::preview {
namespace {

// Closes a preview's pool on every path out of it.
class PoolCloser {
 public:
  explicit PoolCloser(std::shared_ptr<sql::Pool> pool) : pool_(std::move(pool)) {}
  ~PoolCloser() { (void)pool_->Close(); }
  PoolCloser(const PoolCloser&) = delete;
  PoolCloser& operator=(const PoolCloser&) = delete;

 private:
  std::shared_ptr<sql::Pool> pool_;
};

// One row as a JSON object's members.
Map RowObject(const std::vector<sql::Column>& columns, const std::vector<Value>& values) {
  Map row;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    const Value& v = values[i];
    if (v.is_null()) continue;
    if (const Bytes* bytes = v.get_if<Bytes>()) {
      row[columns[i].name] = Value(std::string(bytes->begin(), bytes->end()));
    } else {
      row[columns[i].name] = v;
    }
  }
  return row;
}

// The first kPreviewRows rows of a result; `complete` tells whether the
// result ended there.
Result<List> FirstRows(sql::Rows& rows, bool& complete) {
  List kept;
  complete = false;
  while (kept.size() < kPreviewRows) {
    Result<bool> next = rows.Next();
    if (!next) return Fail(Error::Wrap(fmt::format("扫描数据库一行数据失败:{}", next.error().text()), next.error()));
    if (!*next) {
      complete = true;
      return kept;
    }
    kept.emplace_back(RowObject(rows.columns(), rows.values()));
  }
  return kept;
}

// How often a running preview looks whether its client is still there.
constexpr std::chrono::milliseconds kClientCheck{100};

// Cancels a preview's context once its client has gone, so that its
// statement is stopped; watches until the context is done. Ending the watch
// cancels the context.
class ClientWatch {
 public:
  ClientWatch(const preview::Exchange& ex, const Context& ctx, Context::CancelFunc cancel)
      : cancel_(cancel), thread_([&ex, ctx, cancel] {
          while (!ctx.WaitFor(kClientCheck)) {
            if (!ex.ClientGone()) continue;
            logger::Infof("预览请求的客户端已断开，取消语句");
            cancel();
            return;
          }
        }) {}
  ~ClientWatch() {
    cancel_();
    thread_.join();
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  Context::CancelFunc cancel_;
  std::thread thread_;
};

// Constant-time for a given length of `given`: no early exit on a mismatch.
bool SameText(std::string_view given, std::string_view key) {
  if (key.empty()) return false;
  std::size_t diff = given.size() ^ key.size();
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(key[i % key.size()]);
  return diff == 0;
}

// The refusal for a request whose "Authorization" header does not carry `key`.
std::optional<preview::ResponseError> CheckApiKey(const preview::Exchange& ex, std::string_view key) {
  if (key.empty()) return preview::ErrInvalidToken();
  // An empty header counts as none.
  const std::string given = ex.Header("Authorization");
  if (given.empty()) return preview::ErrNotToken();
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view bare = std::string_view(given).starts_with(kBearer)
                                    ? std::string_view(given).substr(kBearer.size())
                                    : std::string_view();
  // Both forms are always compared, so the time does not tell which one failed.
  const bool plain = SameText(given, key);
  const bool bearer = SameText(bare, key);
  if (plain || bearer) return std::nullopt;
  return preview::ErrInvalidToken();
}

// Whether the preview's deadline passed (rather than its client going away).
bool TimedOut(const Context& ctx) {
  const Status s = ctx.Err();
  return !s && s.error().text() == kContextDeadlineExceeded;
}

}  // namespace

namespace {

// The empty result of a history table that starts from its latest row.
class NoRows final : public sql::Rows {
 public:
  const std::vector<sql::Column>& columns() const override { return columns_; }
  Result<bool> Next() override { return false; }
  const std::vector<Value>& values() const override { return values_; }

 private:
  std::vector<sql::Column> columns_;
  std::vector<Value> values_;
};

// The statement, or with an `incremental` block the statement wrapped as a
// history table's first batch reads it.
Result<std::unique_ptr<sql::Rows>> RunStatement(sql::Pool& pool, const Context& ctx, const models::Settings& settings,
                                                std::string_view backend) {
  if (settings.Incremental.empty()) return pool.Query(ctx, settings.Sql);
  Result<std::optional<sql::BoundStatement>> first =
      services::FirstRowsQuery(pool, ctx, settings, backend, static_cast<std::int64_t>(kPreviewRows));
  if (!first) return Fail(first.error());
  if (!*first) return std::unique_ptr<sql::Rows>(std::make_unique<NoRows>());
  return pool.QueryParams(ctx, (*first)->text, (*first)->params);
}

}  // namespace

Result<List> preview(const models::Settings& settings, const sql::Options& options, const Context& ctx) {
  const models::ResolvedSource source = sources::Resolve(settings);
  const sources::DatabaseKind* kind = sources::KindNamed(source.kind);
  if (kind == nullptr || !kind->previewed)
    return Fail(fmt::format("配置的数据库驱动类型[{}]有误！", settings.DriverName));
  // A preview only looks at data; it must not be a way to change files.
  sql::Options read_only = options;
  read_only.sqlite_read_only = true;
  Result<std::shared_ptr<sql::Pool>> pool = sources::Open(source.source, read_only);
  if (!pool) return Fail(Error::Wrap(fmt::format("创建数据库连接失败:{}", pool.error().text()), pool.error()));
  PoolCloser closer(*pool);
  // Cancelled once the rows are in, so that the statement stops instead of
  // running (and being read) to its end.
  auto [run, stop] = ctx.WithCancel();
  Result<std::unique_ptr<sql::Rows>> rows = RunStatement(**pool, run, settings, source.source.backend);
  if (!rows) return Fail(Error::Wrap(fmt::format("执行sql语句错误:{}", rows.error().text()), rows.error()));
  bool complete = false;
  Result<List> kept = FirstRows(**rows, complete);
  if (!complete) stop();  // before the rows go: a finished statement needs no stopping
  return kept;
}

// The API key has no built-in value: without one the preview service refuses
// every preview.
void DescribeKeys(PreviewOptions& o, const settings::KeyVisit& key) {
  sources::DescribeKeys(o.sql, key);
  key({"preview.address", "Preview.Address", &o.address, ":9000",
       "listen address of the preview HTTP service (`host:port`, or `:port` for every interface)"});
  key({"preview.apiKey", "Preview.ApiKey", &o.apiKey, "",
       "key a preview request carries in its `Authorization` header (alone or after `Bearer `); empty: previews "
       "are refused",
       settings::kSecret});
  key({"preview.timeout", "Preview.Timeout", &o.timeout, "30s",
       "longest a preview's statement runs (Go duration); then it is stopped on the server and the preview "
       "answers with an error; `0`: no limit"});
  key({"state.dir", "State.Dir", &o.stateDir, "state",
       "directory of the cursors of history tables (tables with an `incremental` block)"});
}

PreviewServer::PreviewServer(PreviewOptions options)
    : options_(std::move(options)),
      engine_(preview::EngineOptions{.threads = options_.threads, .request_timeout = options_.request_timeout}) {
  engine_.Get(R"(/sqlFeed/swagger/.*)", preview::ServeSwagger);
  engine_.Post("/sqlFeed/preview", [this](preview::Exchange& ex) { Preview(ex); });
}

Result<int> PreviewServer::Bind() {
  if (options_.apiKey.empty())
    logger::Warnf("预览服务未配置preview.apiKey: 设置密钥前拒绝所有预览请求");
  Result<int> port = engine_.Bind(options_.address);
  if (port) logger::Infof("预览服务启动: 地址={} 端口={}", options_.address, *port);
  return port;
}

Status PreviewServer::Serve() { return engine_.Serve(); }

Status PreviewServer::ListenAndServe() {
  if (Result<int> port = Bind(); !port) return Fail(port.error());
  return Serve();
}

void PreviewServer::Stop() { engine_.Stop(); }

void PreviewServer::Preview(preview::Exchange& ex) const {
  if (std::optional<preview::ResponseError> refused = CheckApiKey(ex, options_.apiKey)) {
    preview::ResError(ex, refused->AsError());
    return;
  }
  models::Settings settings;
  if (Status parsed = preview::ParseJSON(ex, settings, "Settings"); !parsed) {
    preview::ResError(ex, parsed.error());
    return;
  }
  auto [ctx, cancel] = options_.timeout > Duration::zero() ? Context().WithTimeout(options_.timeout)
                                                           : Context().WithCancel();
  Result<List> rows;
  bool timed_out = false;
  {
    ClientWatch watch(ex, ctx, cancel);
    rows = preview(settings, options_.sql, ctx);
    timed_out = !rows && TimedOut(ctx);
  }
  if (!rows) {
    preview::ResError(ex, timed_out ? Error(fmt::format("执行sql语句错误:预览超时(preview.timeout={})，语句已取消",
                                                         FormatDuration(options_.timeout)))
                                  : rows.error());
    return;
  }
  preview::ResSuccess(ex, Value(std::move(*rows)));
}

}  // namespace rowcast::preview
