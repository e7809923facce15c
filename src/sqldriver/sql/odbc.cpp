// The ODBC back ends: "mssql" (FreeTDS), "oracle" (Oracle's driver) and
// "odbc" (the driver the connection string names), through unixODBC.
//
// Rows are fetched one at a time with SQLFetch and each value is read with
// SQLGetData, in pieces when it is long. Whether the driver itself buffers a
// whole result depends on the driver (FreeTDS streams). Statements with
// parameters are prepared and run with each value bound (SQLBindParameter).
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <span>
#include <string>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "sdk/base/ascii.h"
#include "sdk/base/mutex.h"
#include "sqldriver/sql/backends.h"
#include "sqldriver/sql/connection.h"
#include "sqldriver/sql/odbc_columns.h"
#include "sqldriver/sql/odbc_dsn.h"

namespace rowcast::sql {
namespace {

template <SQLSMALLINT kType>
class Handle {
 public:
  Handle() = default;
  ~Handle() {
    if (h_) SQLFreeHandle(kType, h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  SQLRETURN Alloc(SQLHANDLE parent) { return SQLAllocHandle(kType, parent, &h_); }
  SQLHANDLE get() const { return h_; }

 private:
  SQLHANDLE h_ = SQL_NULL_HANDLE;
};

using EnvHandle = Handle<SQL_HANDLE_ENV>;
using DbcHandle = Handle<SQL_HANDLE_DBC>;
using StmtHandle = Handle<SQL_HANDLE_STMT>;

struct Diagnostic {
  std::string text;
  bool connection_lost = false;  // SQLSTATE class 08, or the server ended the session
};

// The SQLSTATEs that say the connection is gone. Besides the standard class
// 08, psqlODBC passes on PostgreSQL's own for a session the server ended
// (administrator command, crash).
bool ConnectionLost(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02";
}

Diagnostic Diagnose(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
  Diagnostic d;
  std::string text;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string_view s(reinterpret_cast<const char*>(state));
    if (ConnectionLost(s)) d.connection_lost = true;
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}", s, reinterpret_cast<const char*>(message));
  }
  d.text = fmt::format("odbc: {}: {}", what, text.empty() ? "unknown error" : text);
  return d;
}

// True when the last call on `stmt` failed because the driver does not offer
// what was asked (optional feature, unknown descriptor field).
bool Unsupported(SQLHSTMT stmt) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, nullptr, 0, &length))) return false;
  const std::string_view s(reinterpret_cast<const char*>(state));
  return s == "HYC00" || s == "HY091";
}

}  // namespace

OdbcColumns DescribeOdbcColumns(SQLHSTMT stmt, const std::function<Error(std::string_view what)>& failure) {
  OdbcColumns out;
  SQLSMALLINT n = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &n))) {
    out.names = Fail(failure("column count"));
    return out;
  }
  for (SQLUSMALLINT col = 1; col <= static_cast<SQLUSMALLINT>(n); ++col) {
    SQLCHAR name[256] = {};
    SQLSMALLINT name_length = 0, sql_type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(
            SQLDescribeCol(stmt, col, name, sizeof name, &name_length, &sql_type, &size, &digits, &nullable))) {
      return OdbcColumns{.names = Fail(failure("column name"))};
    }
    SQLCHAR type_name[128] = {};
    SQLSMALLINT type_length = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(stmt, col, SQL_DESC_TYPE_NAME, type_name, sizeof type_name, &type_length,
                                       nullptr))) {
      // A driver that has no type names leaves the name empty, as for an unknown type.
      if (!Unsupported(stmt)) {
        return OdbcColumns{.types = Fail(failure("column type"))};
      }
      type_name[0] = '\0';
    }
    SQLLEN is_unsigned = SQL_FALSE;
    SQLColAttribute(stmt, col, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned);
    out.columns.push_back(
        Column{reinterpret_cast<const char*>(name), ascii::ToUpper(reinterpret_cast<const char*>(type_name))});
    out.sql_types.push_back(sql_type);
    out.is_unsigned.push_back(is_unsigned == SQL_TRUE);
  }
  return out;
}

namespace {

enum class Decode { kSigned, kUnsigned, kBool, kFloat32, kFloat64, kBytes, kText };

Decode DecodeOf(SQLSMALLINT sql_type, bool is_unsigned) {
  switch (sql_type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: return is_unsigned ? Decode::kUnsigned : Decode::kSigned;
    case SQL_BIT: return Decode::kBool;
    case SQL_REAL: return Decode::kFloat32;
    case SQL_FLOAT:
    case SQL_DOUBLE: return Decode::kFloat64;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return Decode::kBytes;
    default: return Decode::kText;  // DECIMAL/NUMERIC, dates and times, text: the driver's text
  }
}

// The statement handle a connection is running, for SQLCancel from another
// thread; null while it runs none.
class RunningStatement {
 public:
  void Set(SQLHANDLE stmt) {
    MutexLock lock(mu_);
    stmt_ = stmt;
  }
  void Cancel() {
    MutexLock lock(mu_);
    if (stmt_ != SQL_NULL_HANDLE) SQLCancel(stmt_);
  }

 private:
  Mutex mu_;
  SQLHANDLE stmt_ GUARDED_BY(mu_) = SQL_NULL_HANDLE;
};

// The values bound to a statement's parameters, where the driver reads them
// (at SQLExecute, and some drivers again while the result is read): kept
// with the statement's cursor. A deque, so that what was bound never moves.
struct BoundValues {
  struct Slot {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    unsigned char bit = 0;
    std::string bytes;  // text or binary
    SQLLEN length = 0;  // or SQL_NULL_DATA
  };
  std::deque<Slot> slots;
};

// The SQL type a text parameter is sent as: a time for a time column (the
// driver converts the text), else VARCHAR. A column with zone
// (DATETIMEOFFSET, TIMESTAMP WITH TIME ZONE) takes its text as it is.
SQLSMALLINT TextSqlType(std::string_view column_type) {
  const std::string type = ascii::ToUpper(column_type);
  if (type.find("WITH TIME ZONE") != std::string::npos || type.find("OFFSET") != std::string::npos ||
      type.find("TZ") != std::string::npos)
    return SQL_VARCHAR;
  if (type.find("TIMESTAMP") != std::string::npos || type.find("DATETIME") != std::string::npos)
    return SQL_TYPE_TIMESTAMP;
  if (type == "DATE") return SQL_TYPE_DATE;
  return SQL_VARCHAR;
}

// Binds `p` as input parameter `n` (from 1) of `stmt`, its value in `slot`.
SQLRETURN BindParam(SQLHSTMT stmt, SQLUSMALLINT n, const Param& p, BoundValues::Slot& slot) {
  const auto bind = [&](SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, void* data,
                        SQLLEN buffer) {
    return SQLBindParameter(stmt, n, SQL_PARAM_INPUT, c_type, sql_type, size, digits, data, buffer, &slot.length);
  };
  const Value& v = p.value;
  if (const std::int64_t* i = v.get_if<std::int64_t>()) {
    slot.i = *i;
    return bind(SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &slot.i, 0);
  }
  if (const std::uint64_t* u = v.get_if<std::uint64_t>()) {
    slot.u = *u;
    return bind(SQL_C_UBIGINT, SQL_BIGINT, 0, 0, &slot.u, 0);
  }
  if (const double* d = v.get_if<double>()) {
    slot.d = *d;
    return bind(SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &slot.d, 0);
  }
  if (const bool* b = v.get_if<bool>()) {
    slot.bit = *b ? 1 : 0;
    return bind(SQL_C_BIT, SQL_BIT, 0, 0, &slot.bit, 0);
  }
  if (const std::string* text = v.get_if<std::string>()) {
    slot.bytes = *text;
    slot.length = static_cast<SQLLEN>(slot.bytes.size());
    const SQLSMALLINT sql_type = TextSqlType(p.type);
    // A time with microseconds: 26 characters, 6 digits of fraction.
    const bool time = sql_type == SQL_TYPE_TIMESTAMP;
    return bind(SQL_C_CHAR, sql_type, time ? 26 : std::max<SQLULEN>(slot.bytes.size(), 1), time ? 6 : 0,
                slot.bytes.data(), slot.length);
  }
  if (const Bytes* bytes = v.get_if<Bytes>()) {
    slot.bytes.assign(bytes->begin(), bytes->end());
    slot.length = static_cast<SQLLEN>(slot.bytes.size());
    return bind(SQL_C_BINARY, SQL_VARBINARY, std::max<SQLULEN>(slot.bytes.size(), 1), 0, slot.bytes.data(),
                slot.length);
  }
  slot.length = SQL_NULL_DATA;
  return bind(SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0);
}

class OdbcConnection;

class OdbcCursor final : public Cursor {
 public:
  OdbcCursor(OdbcConnection& conn, std::unique_ptr<StmtHandle> stmt, std::unique_ptr<BoundValues> bound = nullptr);
  ~OdbcCursor() override;
  const std::vector<Column>& columns() const override { return columns_; }
  Status ColumnNamesStatus() const override { return names_; }
  Status ColumnTypesStatus() const override { return types_; }
  Result<bool> Next(std::vector<Value>& row) override;

 private:
  Result<Value> Read(SQLUSMALLINT col, Decode how);
  template <class T>
  Result<std::optional<T>> ReadFixed(SQLUSMALLINT col, SQLSMALLINT c_type);
  Result<std::optional<std::string>> ReadLong(SQLUSMALLINT col, SQLSMALLINT c_type);
  Error Failure(std::string_view what);

  OdbcConnection& conn_;
  std::unique_ptr<BoundValues> bound_;  // read by the driver while stmt_ runs; outlives it
  std::unique_ptr<StmtHandle> stmt_;
  std::vector<Column> columns_;
  std::vector<Decode> decode_;
  Status names_;
  Status types_;
};

class OdbcConnection final : public Connection {
 public:
  // `probe` is a cheap statement the server answers, run to check a
  // connection that sat idle.
  OdbcConnection(std::unique_ptr<EnvHandle> env, std::unique_ptr<DbcHandle> dbc, std::string probe)
      : env_(std::move(env)), dbc_(std::move(dbc)), probe_(std::move(probe)) {}
  ~OdbcConnection() override { SQLDisconnect(dbc_->get()); }

  Result<std::unique_ptr<Cursor>> Query(std::string_view statement) override {
    auto stmt = std::make_unique<StmtHandle>();
    if (!SQL_SUCCEEDED(stmt->Alloc(dbc_->get()))) return Fail(Failure(SQL_HANDLE_DBC, dbc_->get(), "statement"));
    std::string text(statement);
    running_->Set(stmt->get());
    SQLRETURN rc = SQLExecDirect(stmt->get(), reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      Error e = Failure(SQL_HANDLE_STMT, stmt->get(), "query");
      running_->Set(SQL_NULL_HANDLE);  // before the handle is freed
      return Fail(e);
    }
    return std::make_unique<OdbcCursor>(*this, std::move(stmt));
  }

  // Prepared, each parameter bound in its value's own C type (ODBC's `?`
  // placeholders), then executed.
  Result<std::unique_ptr<Cursor>> QueryParams(std::string_view statement, std::span<const Param> params) override {
    auto stmt = std::make_unique<StmtHandle>();
    if (!SQL_SUCCEEDED(stmt->Alloc(dbc_->get()))) return Fail(Failure(SQL_HANDLE_DBC, dbc_->get(), "statement"));
    std::string text(statement);
    if (!SQL_SUCCEEDED(SQLPrepare(stmt->get(), reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS)))
      return Fail(Failure(SQL_HANDLE_STMT, stmt->get(), "prepare"));
    auto bound = std::make_unique<BoundValues>();
    for (std::size_t i = 0; i < params.size(); ++i) {
      BoundValues::Slot& slot = bound->slots.emplace_back();
      if (!SQL_SUCCEEDED(BindParam(stmt->get(), static_cast<SQLUSMALLINT>(i + 1), params[i], slot)))
        return Fail(Failure(SQL_HANDLE_STMT, stmt->get(), "bind"));
    }
    running_->Set(stmt->get());
    SQLRETURN rc = SQLExecute(stmt->get());
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      Error e = Failure(SQL_HANDLE_STMT, stmt->get(), "query");
      running_->Set(SQL_NULL_HANDLE);  // before the handle is freed
      return Fail(e);
    }
    return std::make_unique<OdbcCursor>(*this, std::move(stmt), std::move(bound));
  }

  std::function<void()> Canceller() override {
    return [running = running_] { running->Cancel(); };
  }

  // The statement handle is no longer run.
  void Finished() { running_->Set(SQL_NULL_HANDLE); }

  Status Ping() override {
    if (!Usable()) return Fail("odbc: connection is dead");
    return {};
  }

  bool Usable() override {
    if (broken_) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLRETURN rc = SQLGetConnectAttr(dbc_->get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return !SQL_SUCCEEDED(rc) || dead != SQL_CD_TRUE;  // a driver that cannot tell counts as alive
  }

  // ODBC offers no look at the driver's socket, and drivers answer
  // SQL_ATTR_CONNECTION_DEAD from what they last saw: a session the server
  // ended while idle only shows when something is sent. The probe sends
  // something; only a lost connection fails the check, any other answer
  // shows the server is there.
  bool UsableAfterIdle() override {
    if (!Usable()) return false;
    (void)Query(probe_);  // the cursor, if any, closes at once
    return Usable();
  }

  Error Failure(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
    Diagnostic d = Diagnose(type, handle, what);
    if (d.connection_lost) broken_ = true;
    return Error(d.text);
  }

 private:
  std::unique_ptr<EnvHandle> env_;
  std::unique_ptr<DbcHandle> dbc_;  // declared after env_: freed before it
  const std::string probe_;
  const std::shared_ptr<RunningStatement> running_ = std::make_shared<RunningStatement>();
  bool broken_ = false;
};

OdbcCursor::~OdbcCursor() {
  conn_.Finished();
  SQLFreeStmt(stmt_->get(), SQL_CLOSE);
}

OdbcCursor::OdbcCursor(OdbcConnection& conn, std::unique_ptr<StmtHandle> stmt, std::unique_ptr<BoundValues> bound)
    : conn_(conn), bound_(std::move(bound)), stmt_(std::move(stmt)) {
  OdbcColumns described = DescribeOdbcColumns(stmt_->get(), [this](std::string_view what) { return Failure(what); });
  columns_ = std::move(described.columns);
  for (std::size_t i = 0; i < columns_.size(); ++i)
    decode_.push_back(DecodeOf(described.sql_types[i], described.is_unsigned[i]));
  names_ = std::move(described.names);
  types_ = std::move(described.types);
}

Error OdbcCursor::Failure(std::string_view what) { return conn_.Failure(SQL_HANDLE_STMT, stmt_->get(), what); }

Result<bool> OdbcCursor::Next(std::vector<Value>& row) {
  if (!names_) return Fail(names_.error());  // a result that cannot be described cannot be read
  if (!types_) return Fail(types_.error());
  if (columns_.empty()) return false;
  SQLRETURN rc = SQLFetch(stmt_->get());
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) return Fail(Failure("fetch"));
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    Result<Value> v = Read(static_cast<SQLUSMALLINT>(i + 1), decode_[i]);
    if (!v) return Fail(v.error());
    row[i] = std::move(*v);
  }
  return true;
}

template <class T>
Result<std::optional<T>> OdbcCursor::ReadFixed(SQLUSMALLINT col, SQLSMALLINT c_type) {
  T v{};
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLGetData(stmt_->get(), col, c_type, &v, sizeof v, &indicator);
  if (!SQL_SUCCEEDED(rc)) return Fail(Failure("read"));
  if (indicator == SQL_NULL_DATA) return std::optional<T>();
  return std::optional<T>(v);
}

// A text or binary value of any length, read in pieces.
Result<std::optional<std::string>> OdbcCursor::ReadLong(SQLUSMALLINT col, SQLSMALLINT c_type) {
  std::string out;
  char buf[4096];
  const std::size_t room = c_type == SQL_C_CHAR ? sizeof buf - 1 : sizeof buf;  // text ends in a NUL
  for (;;) {
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt_->get(), col, c_type, buf, sizeof buf, &indicator);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return Fail(Failure("read"));
    if (indicator == SQL_NULL_DATA) return std::optional<std::string>();
    std::size_t got = (indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room)
                          ? room
                          : static_cast<std::size_t>(indicator);
    out.append(buf, got);
    if (rc == SQL_SUCCESS) break;
  }
  return std::optional<std::string>(std::move(out));
}

Result<Value> OdbcCursor::Read(SQLUSMALLINT col, Decode how) {
  auto to_value = [](auto&& r, auto convert) -> Result<Value> {
    if (!r) return Fail(r.error());
    if (!*r) return Value();
    return convert(**r);
  };
  switch (how) {
    case Decode::kSigned:
      return to_value(ReadFixed<SQLBIGINT>(col, SQL_C_SBIGINT), [](SQLBIGINT v) { return Value(std::int64_t{v}); });
    case Decode::kUnsigned:
      return to_value(ReadFixed<SQLUBIGINT>(col, SQL_C_UBIGINT), [](SQLUBIGINT v) { return Value(std::uint64_t{v}); });
    case Decode::kBool:
      return to_value(ReadFixed<SQLCHAR>(col, SQL_C_BIT), [](SQLCHAR v) { return Value(v != 0); });
    case Decode::kFloat32:
      return to_value(ReadFixed<SQLREAL>(col, SQL_C_FLOAT), [](SQLREAL v) { return Value(ShortestDouble(v)); });
    case Decode::kFloat64:
      return to_value(ReadFixed<SQLDOUBLE>(col, SQL_C_DOUBLE), [](SQLDOUBLE v) { return Value(v); });
    case Decode::kBytes:
      return to_value(ReadLong(col, SQL_C_BINARY),
                      [](const std::string& v) { return Value(Bytes(v.begin(), v.end())); });
    case Decode::kText:
      break;
  }
  return to_value(ReadLong(col, SQL_C_CHAR), [](std::string& v) { return Value(std::move(v)); });
}

// True when unixODBC knows a driver of this name (odbcinst.ini).
bool DriverInstalled(SQLHENV env, std::string_view wanted) {
  SQLCHAR name[256], attributes[1024];
  SQLSMALLINT name_length = 0, attributes_length = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDrivers(env, direction, name, sizeof name, &name_length, attributes, sizeof attributes,
                                  &attributes_length))) {
    direction = SQL_FETCH_NEXT;
    if (ascii::ToUpper(reinterpret_cast<const char*>(name)) == ascii::ToUpper(wanted)) return true;
  }
  return false;
}

struct Target {
  std::string backend;            // for messages
  std::string connection_string;  // what SQLDriverConnect gets
  std::string required_driver;    // checked before connecting when not empty
  std::string driver_setting;     // the setting that names required_driver
  std::string probe = "SELECT 1";  // see OdbcConnection
};

// Keepalive is the driver's business: ODBC gives no access to its socket.
// FreeTDS turns it on itself (probes after 40 s without traffic, 2 s apart);
// other drivers take it from their own settings, if at all.
Result<std::unique_ptr<Connection>> Connect(const Target& t, Clock::time_point deadline) {
  auto env = std::make_unique<EnvHandle>();
  if (!SQL_SUCCEEDED(env->Alloc(SQL_NULL_HANDLE))) return Fail("odbc: cannot allocate an environment");
  SQLSetEnvAttr(env->get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!t.required_driver.empty() && !DriverInstalled(env->get(), t.required_driver)) {
    std::string hint = t.driver_setting.empty()
                           ? std::string()
                           : fmt::format("; install it or name an installed driver in the setting \"{}\"",
                                         t.driver_setting);
    return Fail(fmt::format("{}: the ODBC driver \"{}\" is not installed{}", t.backend, t.required_driver, hint));
  }
  auto dbc = std::make_unique<DbcHandle>();
  if (!SQL_SUCCEEDED(dbc->Alloc(env->get()))) return Fail("odbc: cannot allocate a connection");
  double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (left <= 0) return Fail(fmt::format("{}: connect timed out", t.backend));
  auto seconds = static_cast<SQLULEN>(std::max(1.0, std::ceil(left)));
  SQLSetConnectAttr(dbc->get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  SQLSetConnectAttr(dbc->get(), SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  std::string text = t.connection_string;
  SQLRETURN rc;
  {
    // unixODBC loads the driver through libltdl, whose last-error text is
    // shared by every thread: two connects loading drivers at once read each
    // other's freed error text (seen under AddressSanitizer). Connects run one
    // at a time; statements on open connections do not wait for them.
    static Mutex connecting;
    MutexLock lock(connecting);
    rc = SQLDriverConnect(dbc->get(), nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT);
  }
  if (!SQL_SUCCEEDED(rc)) {
    Diagnostic d = Diagnose(SQL_HANDLE_DBC, dbc->get(), "connect");
    return Fail(fmt::format("{}{}", t.backend == "odbc" ? "" : t.backend + ": ", d.text));
  }
  // The connect-time limit must not bound statements, which have no deadline.
  SQLSetConnectAttr(dbc->get(), SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN{0}), 0);
  return std::make_unique<OdbcConnection>(std::move(env), std::move(dbc), t.probe);
}

std::shared_ptr<Pool> PoolFor(Target t, const Options& options) {
  return MakePool([t = std::move(t)](Clock::time_point deadline) { return Connect(t, deadline); }, options);
}

}  // namespace

Result<std::shared_ptr<Pool>> OpenMssql(const DataSource& source, const Options& options) {
  Endpoint e;
  if (source.fields) {
    e = *source.fields;
  } else {
    Result<Endpoint> parsed = ParseMssqlDsn(source.dsn);
    if (!parsed) return Fail(parsed.error());
    e = std::move(*parsed);
  }
  Result<std::string> text = MssqlConnectionString(e, options);
  if (!text) return Fail(text.error());
  return PoolFor(Target{"mssql", std::move(*text), std::string(options.Get(kMssqlOdbcDriver)), ""}, options);
}

Result<std::shared_ptr<Pool>> OpenOracle(const DataSource& source, const Options& options) {
  Endpoint e;
  if (source.fields) {
    e = *source.fields;
  } else {
    Result<Endpoint> parsed = ParseOracleDsn(source.dsn);
    if (!parsed) return Fail(parsed.error());
    e = std::move(*parsed);
  }
  return PoolFor(Target{"oracle", OracleConnectionString(e, options), std::string(options.Get(kOracleOdbcDriver)),
                        std::string(kOracleOdbcDriver.key), "SELECT 1 FROM DUAL"},
                 options);
}

Result<std::shared_ptr<Pool>> OpenOdbc(const DataSource& source, const Options& options) {
  std::string text = source.fields ? AccessConnectionString(*source.fields) : source.dsn;
  return PoolFor(Target{"odbc", std::move(text), "", ""}, options);
}

}  // namespace rowcast::sql
