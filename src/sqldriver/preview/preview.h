// The preview service: lets a user try database settings and a statement
// before configuring them. POST "/sqlFeed/preview" with one Settings record
// as JSON connects with those settings, runs the statement and answers with
// up to five result rows as JSON objects; GET "/sqlFeed/swagger/<file>"
// serves the Swagger UI and the service's document ("doc.json").
//
// Access. A preview needs the "Authorization" header to hold the configured
// API key, alone or after "Bearer " (compared in constant time). Without the
// header (or with an empty one) the answer is ErrNotToken (401), with any
// other value
// ErrInvalidToken (401); with no key configured every preview is refused
// with ErrInvalidToken and a warning says so once when serving starts. The
// key never reaches a log line. The key is checked before the body is read;
// a body above 1 MiB is refused with 413 (preview::Engine's limits).
//
// Each preview opens a pool of its own and closes it before answering; it
// shares nothing with the driver's acquisition. SQLite files are opened
// read-only: a preview cannot change them, and MySQL connections never send
// local files (LOAD DATA LOCAL INFILE fails). It reads the first five rows
// and then stops the statement on the server instead of reading the rest.
//
// Deadline. A statement still running after `timeout` (preview.timeout) is
// stopped on the server and the preview is answered with the error
// "执行sql语句错误:预览超时(preview.timeout=<timeout>)，语句已取消"; one whose
// client goes away meanwhile is stopped as well, so an abandoned preview
// does not keep a database, or a worker, busy.
//
// Ownership and thread-safety: a PreviewServer owns its listener and worker
// threads. ListenAndServe runs on one thread (the driver's first start gives
// it one); Stop may be called from any other. Requests are served in
// parallel by the workers.
#pragma once

#include <chrono>
#include <string>

#include "sdk/base/context.h"
#include "sdk/base/duration.h"
#include "sdk/base/error.h"
#include "sdk/base/settings_key.h"
#include "sdk/base/value.h"
#include "sqldriver/models/models.h"
#include "sqldriver/sql/sql.h"
#include "sqldriver/preview/engine.h"

namespace rowcast::preview {

struct PreviewOptions {
  std::string address = ":9000";  // "host:port" or ":port" (every interface)
  std::string apiKey;             // empty: every preview is refused
  sql::Options sql;               // settings of the SQL client
  int threads = 64;               // requests served at once; more wait their turn
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);  // to send a request
  Duration timeout = std::chrono::seconds(30);  // for a statement; 0 or less: none
  std::string stateDir = "state";  // the cursors of history tables (services/cursor_store.h)
};

// The database driver's own settings keys, filling `options`: those of the
// database kinds, into the SQL client's settings `options.sql` that the
// driver shares (sources::DescribeKeys), then "preview.address",
// "preview.apiKey" and "preview.timeout", and "state.dir".
void DescribeKeys(PreviewOptions& options, const settings::KeyVisit& key);

// At most this many row objects are returned.
inline constexpr std::size_t kPreviewRows = 5;

// Connects with `settings`, runs its statement and returns the first
// kPreviewRows row objects (a Map per row: column name -> value; nulls left
// out, bytes as text, a later column of a name wins); the statement is then
// stopped, the rest of its result is not read. Once `ctx` is done the
// statement is stopped as well and the preview fails with the context's
// error. Fails with "配置的数据库驱动类型[%s]有误！" for a kind other than
// oci8, mysql, sqlite3, postgres and sqlserver, "创建数据库连接失败:%s",
// "执行sql语句错误:%s" or "扫描数据库一行数据失败:%s".
//
// With an `incremental` block in `settings` (models/incremental.h) it runs
// the statement as a history table's first batch reads it: wrapped, the
// rows after `start` in cursor order (none from "latest"), up to the
// database's now less `lag`. A bad block fails as a statement does
// ("执行sql语句错误:incremental.batch: ..."), naming the member.
Result<List> preview(const models::Settings& settings, const sql::Options& options, const Context& ctx = {});

class PreviewServer {
 public:
  explicit PreviewServer(PreviewOptions options);
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Binds the configured address; returns the port bound.
  Result<int> Bind();
  // Serves until Stop; returns the listener's error. REQUIRES: Bind succeeded.
  Status Serve();
  // Bind, then Serve: what the driver's first start runs.
  Status ListenAndServe();
  void Stop();

 private:
  void Preview(preview::Exchange& ex) const;

  const PreviewOptions options_;
  preview::Engine engine_;
};

}  // namespace rowcast::preview
