// The "sqlite3" back end: SQLite on a database file.
//
// The file must exist: a mistyped path is reported instead of silently
// creating an empty database. A configured data-source name may be a file:
// URI (SQLite's own syntax); a path from the fields is always a plain path.
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "sdk/base/ascii.h"
#include "sqldriver/sql/backends.h"
#include "sqldriver/sql/connection.h"

namespace rowcast::sql {
namespace {

constexpr int kBusyTimeoutMs = 5000;  // waits for a writer instead of failing at once

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

Error SqliteError(sqlite3* db) { return Error(fmt::format("sqlite3: {}", sqlite3_errmsg(db))); }

bool DeclaredBoolean(const std::string& type) { return type == "BOOLEAN" || type == "BOOL"; }

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3* db, StmtHandle stmt) : db_(db), stmt_(std::move(stmt)) {
    int n = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_.get(), i);
      const char* decl = sqlite3_column_decltype(stmt_.get(), i);
      columns_.push_back(Column{name ? name : "", decl ? ascii::ToUpper(decl) : ""});
    }
  }

  const std::vector<Column>& columns() const override { return columns_; }

  // Runs the statement up to its first row, so that a statement that fails
  // (or has no rows, like an INSERT) fails or finishes in Query.
  Status Start() {
    state_ = sqlite3_step(stmt_.get());
    if (state_ != SQLITE_ROW && state_ != SQLITE_DONE) return Fail(SqliteError(db_));
    return {};
  }

  Result<bool> Next(std::vector<Value>& row) override {
    int rc = state_;
    state_ = -1;
    if (rc < 0) rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_DONE) {
      state_ = SQLITE_DONE;
      return false;
    }
    if (rc != SQLITE_ROW) return Fail(SqliteError(db_));
    row.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) row[i] = ColumnValue(static_cast<int>(i));
    return true;
  }

 private:
  Value ColumnValue(int i) const {
    sqlite3_stmt* s = stmt_.get();
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: {
        std::int64_t v = sqlite3_column_int64(s, i);
        if (DeclaredBoolean(columns_[i].type)) return Value(v != 0);
        return Value(v);
      }
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(s, i));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
        return Value(Bytes(data, data + sqlite3_column_bytes(s, i)));
      }
      default:
        return Value();
    }
  }

  sqlite3* db_;
  StmtHandle stmt_;
  std::vector<Column> columns_;
  int state_ = -1;  // result of a step not yet handed out; -1: none
};

// Binds `v` in SQLite's own storage class: a text stays text (a time
// compares as its text), a number a number.
Status Bind(sqlite3_stmt* stmt, int at, const Value& v) {
  int rc = SQLITE_OK;
  if (v.is_null()) rc = sqlite3_bind_null(stmt, at);
  else if (const bool* b = v.get_if<bool>()) rc = sqlite3_bind_int64(stmt, at, *b ? 1 : 0);
  else if (const std::int64_t* i = v.get_if<std::int64_t>()) rc = sqlite3_bind_int64(stmt, at, *i);
  else if (const std::uint64_t* u = v.get_if<std::uint64_t>()) {
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) return Fail("sqlite3: parameter out of range");
    rc = sqlite3_bind_int64(stmt, at, static_cast<std::int64_t>(*u));
  } else if (const double* d = v.get_if<double>()) rc = sqlite3_bind_double(stmt, at, *d);
  else if (const std::string* t = v.get_if<std::string>())
    rc = sqlite3_bind_text64(stmt, at, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  else if (const Bytes* bytes = v.get_if<Bytes>())
    rc = sqlite3_bind_blob64(stmt, at, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
  else return Fail(fmt::format("sqlite3: cannot bind a parameter of kind {}", KindName(v.kind())));
  if (rc != SQLITE_OK) return Fail(fmt::format("sqlite3: {}", sqlite3_errstr(rc)));
  return {};
}

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(DbHandle db) : db_(std::move(db)) {}

  Result<std::unique_ptr<Cursor>> Query(std::string_view statement) override { return QueryParams(statement, {}); }

  Result<std::unique_ptr<Cursor>> QueryParams(std::string_view statement, std::span<const Param> params) override {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), statement.data(), static_cast<int>(statement.size()), &raw, nullptr);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK) return Fail(SqliteError(db_.get()));
    if (!stmt) return Fail("sqlite3: empty statement");
    // A read-only connection still lets VACUUM INTO write a new file.
    if (sqlite3_db_readonly(db_.get(), "main") == 1 && !sqlite3_stmt_readonly(stmt.get()))
      return Fail("sqlite3: attempt to write a readonly database");
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (Status s = Bind(stmt.get(), static_cast<int>(i) + 1, params[i].value); !s) return Fail(s.error());
    }
    auto cursor = std::make_unique<SqliteCursor>(db_.get(), std::move(stmt));
    if (Status s = cursor->Start(); !s) return Fail(s.error());
    return cursor;
  }

  Status Ping() override {
    // Reading the schema proves that the file is a database we can read.
    Result<std::unique_ptr<Cursor>> cursor = Query("SELECT count(*) FROM sqlite_master");
    if (!cursor) return Fail(cursor.error());
    std::vector<Value> row;
    if (Result<bool> r = (*cursor)->Next(row); !r) return Fail(r.error());
    return {};
  }

  bool Usable() override { return true; }

  // sqlite3_interrupt may be called from any thread while the handle is open.
  std::function<void()> Canceller() override {
    return [db = db_.get()] { sqlite3_interrupt(db); };
  }

 private:
  DbHandle db_;
};

Result<std::unique_ptr<Connection>> Connect(const std::string& path, bool uri, bool read_only) {
  if (path.empty()) return Fail("sqlite3: no database file given");
  // Databases attached later are opened with the same access.
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
              (uri ? SQLITE_OPEN_URI : 0);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Fail(fmt::format("sqlite3: {}", sqlite3_errstr(rc)));
    return Fail(fmt::format("sqlite3: {}: {}", sqlite3_errmsg(db.get()), path));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  return std::make_unique<SqliteConnection>(std::move(db));
}

}  // namespace

Result<std::shared_ptr<Pool>> OpenSqlite3(const DataSource& source, const Options& options) {
  std::string path = source.fields ? source.fields->file : source.dsn;
  bool uri = !source.fields;
  // This SQLite build reads "file:" names as URIs even without the flag; a
  // relative path that starts with "./" never is one.
  if (!uri && path.starts_with("file:")) path = "./" + path;
  return MakePool([path, uri, read_only = options.sqlite_read_only](Clock::time_point) {
    return Connect(path, uri, read_only);
  }, options);
}

}  // namespace rowcast::sql
