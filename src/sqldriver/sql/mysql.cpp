// The "mysql" back end: MariaDB Connector/C, text protocol.
//
// Local files (LOAD DATA LOCAL INFILE) are off on every connection: the
// client neither offers them nor sends one when a server asks.
//
// Statements with bound parameters run as prepared statements (binary
// protocol); their result columns are fetched as text, which the client
// library writes in the server's own forms, so values come out as with the
// text protocol.
//
// Results are read with mysql_use_result, which hands over one row at a time
// from the socket (nothing is buffered). The text protocol gives every value
// in the server's own text form, which is what the values need: dates stay
// text, DECIMAL stays exact text and a FLOAT shows the digits the server
// shows (0.1, not 0.10000000149011612).
#include <errmsg.h>
#include <mysql.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "sdk/numberx/parse.h"
#include "sqldriver/sql/backends.h"
#include "sqldriver/sql/connection.h"
#include "sqldriver/sql/mysql_dsn.h"

namespace rowcast::sql {
namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr const char* kDefaultCharset = "utf8mb4";  // all of UTF-8; "utf8" is 3 bytes at most

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultFreer>;

// The client library must be set up once before threads use it.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The Go driver's form: "Error 1146 (42S02): Table 'x.y' doesn't exist".
Error MysqlError(MYSQL* m) {
  return Error(fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

// Client-side errors (CR_*) leave the connection unusable: lost, out of sync.
bool ClientError(MYSQL* m) { return mysql_errno(m) >= CR_MIN_ERROR && mysql_errno(m) <= CR_MAX_ERROR; }

std::string TypeName(const MYSQL_FIELD& f) {
  bool binary = f.charsetnr == kBinaryCharset;
  std::string unsigned_suffix = (f.flags & UNSIGNED_FLAG) ? " UNSIGNED" : "";
  switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_TINY: return "TINYINT" + unsigned_suffix;
    case MYSQL_TYPE_SHORT: return "SMALLINT" + unsigned_suffix;
    case MYSQL_TYPE_INT24: return "MEDIUMINT" + unsigned_suffix;
    case MYSQL_TYPE_LONG: return "INT" + unsigned_suffix;
    case MYSQL_TYPE_LONGLONG: return "BIGINT" + unsigned_suffix;
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    default: return "";
  }
}

// How a column's text is turned into its natural kind.
enum class Decode { kSigned, kUnsigned, kFloat, kText, kBytes };

Decode DecodeOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: return (f.flags & UNSIGNED_FLAG) ? Decode::kUnsigned : Decode::kSigned;
    case MYSQL_TYPE_YEAR: return Decode::kSigned;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return Decode::kFloat;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return Decode::kBytes;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return f.charsetnr == kBinaryCharset ? Decode::kBytes : Decode::kText;
    default: return Decode::kText;  // DECIMAL, dates and times, JSON: the server's text
  }
}

Value DecodeValue(Decode how, std::string_view text) {
  switch (how) {
    case Decode::kSigned:
      if (auto v = numberx::ParseInt(text)) return Value(*v);
      break;
    case Decode::kUnsigned:
      if (auto v = numberx::ParseUint(text)) return Value(*v);
      break;
    case Decode::kFloat:
      if (auto v = numberx::ParseFloat(text)) return Value(*v);
      break;
    case Decode::kBytes:
      return Value(Bytes(text.begin(), text.end()));
    case Decode::kText:
      break;
  }
  return Value(std::string(text));
}

struct Target {
  std::string host, user, password, database, socket, charset = kDefaultCharset;
  unsigned port = 3306;
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout{10000};  // Options::connect_timeout
};

Result<std::unique_ptr<Connection>> Connect(const Target& t, Clock::time_point deadline);

// Stops the statement that connection `id` runs, from a second connection.
// A server that cannot be reached for it gets the first connection's socket
// shut instead: its statement then ends when it next sends or is asked for.
void KillQuery(const Target& t, unsigned long id, int socket) {
  Result<std::unique_ptr<Connection>> killer = Connect(t, Clock::now() + t.connect_timeout);
  if (killer && (*killer)->Query(fmt::format("KILL QUERY {}", id))) return;
  ::shutdown(socket, SHUT_RDWR);
}

class MysqlConnection;

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }  // reads and drops unread rows too
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

Error StmtError(MYSQL_STMT* s) {
  return Error(fmt::format("Error {} ({}): {}", mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
}

// The parameters of one execution, in the client's binding records; they
// point into the Params, which outlive the execution.
class ParamBinding {
 public:
  Status Bind(std::span<const Param> params) {
    binds_.assign(params.size(), MYSQL_BIND{});
    numbers_.assign(params.size(), 0);
    doubles_.assign(params.size(), 0);
    lengths_.assign(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      const Value& v = params[i].value;
      if (v.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (const bool* t = v.get_if<bool>()) {
        numbers_[i] = *t ? 1 : 0;
        Integer(b, i, false);
      } else if (const std::int64_t* n = v.get_if<std::int64_t>()) {
        numbers_[i] = *n;
        Integer(b, i, false);
      } else if (const std::uint64_t* u = v.get_if<std::uint64_t>()) {
        numbers_[i] = static_cast<std::int64_t>(*u);
        Integer(b, i, true);
      } else if (const double* d = v.get_if<double>()) {
        doubles_[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles_[i];
      } else if (const std::string* text = v.get_if<std::string>()) {
        Chars(b, i, MYSQL_TYPE_STRING, text->data(), text->size());
      } else if (const Bytes* bytes = v.get_if<Bytes>()) {
        Chars(b, i, MYSQL_TYPE_BLOB, bytes->data(), bytes->size());
      } else {
        return Fail(fmt::format("mysql: cannot bind a parameter of kind {}", KindName(v.kind())));
      }
    }
    return {};
  }
  MYSQL_BIND* data() { return binds_.empty() ? nullptr : binds_.data(); }

 private:
  void Integer(MYSQL_BIND& b, std::size_t i, bool is_unsigned) {
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &numbers_[i];
    b.is_unsigned = is_unsigned;
  }
  void Chars(MYSQL_BIND& b, std::size_t i, enum_field_types type, const void* data, std::size_t size) {
    lengths_[i] = size;
    b.buffer_type = type;
    b.buffer = const_cast<void*>(data);  // only read by the client
    b.buffer_length = size;
    b.length = &lengths_[i];
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<std::int64_t> numbers_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
};

// A prepared statement's result, each column fetched as text into a buffer
// that grows to the longest value seen.
class MysqlStmtCursor final : public Cursor {
 public:
  MysqlStmtCursor(MysqlConnection& conn, StmtHandle stmt) : conn_(conn), stmt_(std::move(stmt)) {}

  // Prepares, binds and executes; fails with the server's error.
  Status Start(std::string_view statement, std::span<const Param> params);

  const std::vector<Column>& columns() const override { return columns_; }
  Result<bool> Next(std::vector<Value>& row) override;

 private:
  Status BindResult();
  Error Failure();

  MysqlConnection& conn_;
  StmtHandle stmt_;
  std::vector<Column> columns_;
  std::vector<Decode> decode_;
  std::vector<MYSQL_BIND> result_;
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
};

class MysqlCursor final : public Cursor {
 public:
  MysqlCursor(MysqlConnection& conn, ResultHandle result);
  ~MysqlCursor() override;
  const std::vector<Column>& columns() const override { return columns_; }
  Result<bool> Next(std::vector<Value>& row) override;

 private:
  MysqlConnection& conn_;
  ResultHandle result_;  // null for a statement without a result set
  std::vector<Column> columns_;
  std::vector<Decode> decode_;
};

class MysqlConnection final : public Connection {
 public:
  MysqlConnection(MysqlHandle m, const Target& target) : m_(std::move(m)), target_(target) {}

  Result<std::unique_ptr<Cursor>> Query(std::string_view statement) override {
    if (mysql_real_query(m_.get(), statement.data(), statement.size()) != 0) return Fail(Failure());
    ResultHandle result(mysql_use_result(m_.get()));
    if (!result && mysql_field_count(m_.get()) != 0) return Fail(Failure());
    return std::make_unique<MysqlCursor>(*this, std::move(result));
  }

  Result<std::unique_ptr<Cursor>> QueryParams(std::string_view statement, std::span<const Param> params) override {
    StmtHandle stmt(mysql_stmt_init(m_.get()));
    if (!stmt) return Fail(Failure());
    auto cursor = std::make_unique<MysqlStmtCursor>(*this, std::move(stmt));
    if (Status s = cursor->Start(statement, params); !s) return Fail(s.error());
    return cursor;
  }

  Status Ping() override {
    if (mysql_ping(m_.get()) != 0) return Fail(Failure());
    return {};
  }

  bool Usable() override { return !broken_ && !SocketClosedOrReadable(mysql_get_socket(m_.get())); }

  std::function<void()> Canceller() override {
    return [target = target_, id = mysql_thread_id(m_.get()), socket = mysql_get_socket(m_.get())] {
      KillQuery(target, id, socket);
    };
  }

  // Reads and drops the further results of a statement that has several (a
  // stored procedure's CALL), so that the connection is ready for the next.
  void SkipMoreResults() {
    while (mysql_more_results(m_.get())) {
      if (mysql_next_result(m_.get()) > 0) {
        broken_ = true;
        return;
      }
      ResultHandle(mysql_use_result(m_.get()));
    }
  }

  // The connection's last error; marks the connection unusable when it was lost.
  Error Failure() {
    if (ClientError(m_.get())) broken_ = true;
    return MysqlError(m_.get());
  }
  void MarkBroken() { broken_ = true; }
  MYSQL* handle() { return m_.get(); }

 private:
  MysqlHandle m_;
  const Target target_;  // where a second connection goes to stop a statement
  bool broken_ = false;
};

MysqlCursor::MysqlCursor(MysqlConnection& conn, ResultHandle result) : conn_(conn), result_(std::move(result)) {
  if (!result_) return;
  unsigned n = mysql_num_fields(result_.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(result_.get());
  for (unsigned i = 0; i < n; ++i) {
    columns_.push_back(Column{std::string(fields[i].name, fields[i].name_length), TypeName(fields[i])});
    decode_.push_back(DecodeOf(fields[i]));
  }
}

MysqlCursor::~MysqlCursor() {
  result_.reset();  // freeing an unfinished result reads its rest
  conn_.SkipMoreResults();
}

Result<bool> MysqlCursor::Next(std::vector<Value>& row) {
  if (!result_) return false;
  MYSQL_ROW r = mysql_fetch_row(result_.get());
  if (!r) {
    if (mysql_errno(conn_.handle()) != 0) return Fail(conn_.Failure());
    return false;
  }
  const unsigned long* lengths = mysql_fetch_lengths(result_.get());
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    row[i] = r[i] ? DecodeValue(decode_[i], std::string_view(r[i], lengths[i])) : Value();
  }
  return true;
}

constexpr std::size_t kInitialColumnBuffer = 64;

Status MysqlStmtCursor::Start(std::string_view statement, std::span<const Param> params) {
  MYSQL_STMT* s = stmt_.get();
  if (mysql_stmt_prepare(s, statement.data(), statement.size()) != 0) return Fail(Failure());
  if (mysql_stmt_param_count(s) != params.size())
    return Fail(fmt::format("mysql: the statement has {} placeholders for {} parameters", mysql_stmt_param_count(s),
                            params.size()));
  ParamBinding binding;
  if (Status b = binding.Bind(params); !b) return b;
  if (!params.empty() && mysql_stmt_bind_param(s, binding.data()) != 0) return Fail(Failure());
  if (mysql_stmt_execute(s) != 0) return Fail(Failure());
  std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(s));
  if (!meta) return {};  // no result set
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  for (unsigned i = 0; i < n; ++i) {
    columns_.push_back(Column{std::string(fields[i].name, fields[i].name_length), TypeName(fields[i])});
    decode_.push_back(DecodeOf(fields[i]));
  }
  buffers_.assign(n, std::string(kInitialColumnBuffer, '\0'));
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  errors_.assign(n, 0);
  return BindResult();
}

Status MysqlStmtCursor::BindResult() {
  result_.assign(columns_.size(), MYSQL_BIND{});
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    MYSQL_BIND& b = result_[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers_[i].data();
    b.buffer_length = buffers_[i].size();
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    b.error = &errors_[i];
  }
  if (!result_.empty() && mysql_stmt_bind_result(stmt_.get(), result_.data()) != 0) return Fail(Failure());
  return {};
}

Error MysqlStmtCursor::Failure() {
  const unsigned code = mysql_stmt_errno(stmt_.get());
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) conn_.MarkBroken();
  return StmtError(stmt_.get());
}

Result<bool> MysqlStmtCursor::Next(std::vector<Value>& row) {
  if (columns_.empty()) return false;
  const int rc = mysql_stmt_fetch(stmt_.get());
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) return Fail(Failure());
  bool grown = false;
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (nulls_[i]) {
      row[i] = Value();
      continue;
    }
    if (lengths_[i] > buffers_[i].size()) {  // truncated: fetch the whole value again
      buffers_[i].resize(lengths_[i]);
      result_[i].buffer = buffers_[i].data();
      result_[i].buffer_length = buffers_[i].size();
      if (mysql_stmt_fetch_column(stmt_.get(), &result_[i], static_cast<unsigned>(i), 0) != 0) return Fail(Failure());
      grown = true;
    }
    row[i] = DecodeValue(decode_[i], std::string_view(buffers_[i].data(), lengths_[i]));
  }
  if (grown) {
    if (Status s = BindResult(); !s) return Fail(s.error());
  }
  return true;
}

// Waits for what a non-blocking call of the client asks for, up to
// `deadline`; the events that happened, or 0 when the deadline passed. A poll
// that ends before the deadline and before the client's own timeout (a
// signal, or the deadline rounded to milliseconds) is waited out again, so
// that the client never takes it for its own timeout.
int AwaitSocket(MYSQL* m, int wanted, Clock::time_point deadline) {
  const short events = static_cast<short>(((wanted & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                          ((wanted & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                          ((wanted & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
  for (;;) {
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    const bool client_timeout =
        (wanted & MYSQL_WAIT_TIMEOUT) != 0 && static_cast<long long>(mysql_get_timeout_value_ms(m)) < left;
    const long long timeout = client_timeout ? mysql_get_timeout_value_ms(m) : left;
    pollfd p{.fd = mysql_get_socket(m), .events = events, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout)) > 0) {
      return ((p.revents & (POLLIN | POLLHUP | POLLERR)) ? MYSQL_WAIT_READ : 0) |
             ((p.revents & (POLLOUT | POLLHUP | POLLERR)) ? MYSQL_WAIT_WRITE : 0) |
             ((p.revents & POLLPRI) ? MYSQL_WAIT_EXCEPT : 0);
    }
    if (client_timeout) return MYSQL_WAIT_TIMEOUT;
  }
}

// Connects with the client's non-blocking calls, so that the deadline is
// kept to the millisecond; the connection then works in blocking mode.
Result<std::unique_ptr<Connection>> Connect(const Target& t, Clock::time_point deadline) {
  InitLibrary();
  if (t.timeout) deadline = std::min(deadline, Clock::now() + *t.timeout);
  MysqlHandle m(mysql_init(nullptr));
  if (!m) return Fail("mysql: out of memory");
  mysql_optionsv(m.get(), MYSQL_OPT_NONBLOCK, 0);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, t.charset.c_str());
  // The client offers local files by default: a statement (or a server of
  // the caller's choice, unasked) could then make it send any file this
  // process can read. A null argument would turn them on, hence the 0.
  unsigned no_local_files = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // A host named "localhost" would otherwise mean the local socket.
  unsigned protocol = t.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  MYSQL* connected = nullptr;
  int wanted = mysql_real_connect_start(&connected, m.get(), t.host.c_str(), t.user.c_str(), t.password.c_str(),
                                        t.database.c_str(), t.port, t.socket.empty() ? nullptr : t.socket.c_str(),
                                        CLIENT_MULTI_RESULTS);  // a CALL may return rows
  while (wanted != 0) {
    int happened = AwaitSocket(m.get(), wanted, deadline);
    if (happened == 0) return Fail(fmt::format("mysql: timed out connecting to {}:{}", t.host, t.port));
    wanted = mysql_real_connect_cont(&connected, m.get(), happened);
  }
  if (!connected) return Fail(MysqlError(m.get()));
  if (m->client_flag & CLIENT_LOCAL_FILES) return Fail("mysql: the client would offer local files");
  // The connector turns keepalive on with the kernel's timings only.
  EnableKeepAlive(mysql_get_socket(m.get()));
  return std::make_unique<MysqlConnection>(std::move(m), t);
}

}  // namespace

Result<std::shared_ptr<Pool>> OpenMysql(const DataSource& source, const Options& options) {
  Target t;
  t.connect_timeout = options.connect_timeout;
  if (source.fields) {
    const Endpoint& e = *source.fields;
    // As in a data-source name: 0 is the client's default port; beyond 65535 would wrap.
    if (e.port < 0 || e.port > 65535) return Fail(fmt::format("mysql: invalid port {}", e.port));
    t.host = e.host;
    t.port = static_cast<unsigned>(e.port);
    t.user = e.user;
    t.password = e.password;
    t.database = e.database;
  } else {
    Result<MysqlDsn> dsn = ParseMysqlDsn(source.dsn);
    if (!dsn) return Fail(dsn.error());
    t.host = dsn->host;
    t.port = static_cast<unsigned>(dsn->port);
    t.user = dsn->user;
    t.password = dsn->password;
    t.database = dsn->database;
    t.socket = dsn->socket;
    if (!dsn->charset.empty()) t.charset = dsn->charset;
    t.timeout = dsn->timeout;
  }
  return MakePool([t](Clock::time_point deadline) { return Connect(t, deadline); }, options);
}

}  // namespace rowcast::sql
