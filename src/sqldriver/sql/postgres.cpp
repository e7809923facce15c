// The "postgres" back end: libpq.
//
// Connections are made with libpq's non-blocking calls so that the deadline
// is ours to keep, to the millisecond. Results stream in single-row mode:
// libpq hands over one row at a time. Values come in PostgreSQL's text form,
// which keeps dates, times and NUMERIC exactly as the server shows them.
//
// A configured data-source name is libpq's conninfo:
//   host=h port=p user=u password=pw dbname=d ...
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "sdk/numberx/parse.h"
#include "sqldriver/sql/backends.h"
#include "sqldriver/sql/connection.h"

namespace rowcast::sql {
namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

// Built-in type names by OID (pg_type); user-defined types have none here.
constexpr std::array<std::pair<Oid, const char*>, 84> kTypeNames{{
    {16, "BOOL"},         {17, "BYTEA"},          {18, "CHAR"},        {19, "NAME"},
    {20, "INT8"},         {21, "INT2"},           {22, "INT2VECTOR"},  {23, "INT4"},
    {24, "REGPROC"},      {25, "TEXT"},           {26, "OID"},         {27, "TID"},
    {28, "XID"},          {29, "CID"},            {30, "OIDVECTOR"},   {114, "JSON"},
    {142, "XML"},         {143, "_XML"},          {199, "_JSON"},      {194, "PG_NODE_TREE"},
    {600, "POINT"},       {601, "LSEG"},          {602, "PATH"},       {603, "BOX"},
    {604, "POLYGON"},     {628, "LINE"},          {650, "CIDR"},       {700, "FLOAT4"},
    {701, "FLOAT8"},      {705, "UNKNOWN"},       {718, "CIRCLE"},     {774, "MACADDR8"},
    {790, "MONEY"},       {829, "MACADDR"},       {869, "INET"},       {1000, "_BOOL"},
    {1001, "_BYTEA"},     {1005, "_INT2"},        {1007, "_INT4"},     {1009, "_TEXT"},
    {1014, "_BPCHAR"},    {1015, "_VARCHAR"},     {1016, "_INT8"},     {1021, "_FLOAT4"},
    {1022, "_FLOAT8"},    {1028, "_OID"},         {1033, "ACLITEM"},   {1042, "BPCHAR"},
    {1043, "VARCHAR"},    {1082, "DATE"},         {1083, "TIME"},      {1114, "TIMESTAMP"},
    {1115, "_TIMESTAMP"}, {1182, "_DATE"},        {1183, "_TIME"},     {1184, "TIMESTAMPTZ"},
    {1185, "_TIMESTAMPTZ"}, {1186, "INTERVAL"},   {1187, "_INTERVAL"}, {1231, "_NUMERIC"},
    {1266, "TIMETZ"},     {1270, "_TIMETZ"},      {1560, "BIT"},       {1562, "VARBIT"},
    {1700, "NUMERIC"},    {1790, "REFCURSOR"},    {2205, "REGCLASS"},  {2206, "REGTYPE"},
    {2249, "RECORD"},     {2275, "CSTRING"},      {2278, "VOID"},      {2950, "UUID"},
    {2951, "_UUID"},      {3220, "PG_LSN"},       {3614, "TSVECTOR"},  {3615, "TSQUERY"},
    {3802, "JSONB"},      {3807, "_JSONB"},       {3904, "INT4RANGE"}, {3906, "NUMRANGE"},
    {3908, "TSRANGE"},    {3910, "TSTZRANGE"},    {3912, "DATERANGE"}, {3926, "INT8RANGE"},
}};

// The OID of a type name of the table above; 0 (let the server infer it
// from where the parameter stands) for any other.
Oid TypeOid(std::string_view name) {
  for (const auto& [id, type] : kTypeNames) {
    if (name == type) return id;
  }
  return 0;
}

// A parameter in PostgreSQL's text form, which the server reads in the
// parameter's type exactly as it reads a literal of it; bytes go binary.
struct PgParam {
  std::string text;
  bool binary = false;
  bool null = false;
};

Result<PgParam> PgParamOf(const Value& v) {
  if (v.is_null()) return PgParam{.text = {}, .binary = false, .null = true};
  if (const bool* b = v.get_if<bool>()) return PgParam{.text = *b ? "t" : "f"};
  if (const std::int64_t* i = v.get_if<std::int64_t>()) return PgParam{.text = std::to_string(*i)};
  if (const std::uint64_t* u = v.get_if<std::uint64_t>()) return PgParam{.text = std::to_string(*u)};
  if (const double* d = v.get_if<double>()) return PgParam{.text = fmt::format("{}", *d)};
  if (const std::string* t = v.get_if<std::string>()) return PgParam{.text = *t};
  if (const Bytes* bytes = v.get_if<Bytes>())
    return PgParam{.text = std::string(bytes->begin(), bytes->end()), .binary = true};
  return Fail(fmt::format("pq: cannot bind a parameter of kind {}", KindName(v.kind())));
}

std::string TypeName(Oid oid) {
  for (const auto& [id, name] : kTypeNames) {
    if (id == oid) return name;
  }
  return "";
}

enum class Decode { kBool, kInt, kFloat, kBytes, kText };

Decode DecodeOf(Oid oid) {
  switch (oid) {
    case 16: return Decode::kBool;
    case 20: case 21: case 23: case 26: return Decode::kInt;
    case 700: case 701: return Decode::kFloat;
    case 17: return Decode::kBytes;
    default: return Decode::kText;  // NUMERIC, dates and times, text types: the server's text
  }
}

Value DecodeValue(Decode how, const char* data, int length) {
  std::string_view text(data, static_cast<std::size_t>(length));
  switch (how) {
    case Decode::kBool:
      return Value(text == "t");
    case Decode::kInt:
      if (auto v = numberx::ParseInt(text)) return Value(*v);
      break;
    case Decode::kFloat:
      if (auto v = numberx::ParseFloat(text)) return Value(*v);
      break;
    case Decode::kBytes: {
      std::size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &n);
      if (!raw) break;
      Bytes bytes(raw, raw + n);
      PQfreemem(raw);
      return Value(std::move(bytes));
    }
    case Decode::kText:
      break;
  }
  return Value(std::string(text));
}

std::string Trimmed(const char* message) {
  std::string_view m(message ? message : "");
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  return std::string(m);
}

// lib/pq's form: "pq: relation "x" does not exist".
Error ResultError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary) return Error(fmt::format("pq: {}", primary));
  return Error(fmt::format("pq: {}", Trimmed(PQresultErrorMessage(r))));
}

// libpq quotes the offending piece of a malformed conninfo, which may be a
// piece of a password: keep the message, drop what it quotes.
std::string WithoutQuotes(std::string_view message) {
  std::string out;
  bool quoted = false;
  for (char c : message) {
    if (c == '"') {
      quoted = !quoted;
      if (quoted) out += "\"…\"";
      continue;
    }
    if (!quoted) out += c;
  }
  return out;
}

class PostgresConnection;

class PostgresCursor final : public Cursor {
 public:
  PostgresCursor(PostgresConnection& conn, ResultHandle first);
  ~PostgresCursor() override;
  const std::vector<Column>& columns() const override { return columns_; }
  Result<bool> Next(std::vector<Value>& row) override;

 private:
  PostgresConnection& conn_;
  ResultHandle pending_;  // a row read ahead (the first one) not yet handed out
  bool finished_ = false;
  std::vector<Column> columns_;
  std::vector<Decode> decode_;
};

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(ConnHandle c)
      : c_(std::move(c)), cancel_(PQgetCancel(c_.get()), [](PGcancel* cancel) { PQfreeCancel(cancel); }) {}

  Result<std::unique_ptr<Cursor>> Query(std::string_view statement) override {
    std::string text(statement);  // libpq wants a terminated string
    if (!PQsendQuery(c_.get(), text.c_str())) return Fail(ConnectionError());
    return FirstResult();
  }

  Result<std::unique_ptr<Cursor>> QueryParams(std::string_view statement, std::span<const Param> params) override {
    std::vector<PgParam> texts;
    std::vector<Oid> types;
    for (const Param& p : params) {
      Result<PgParam> text = PgParamOf(p.value);
      if (!text) return Fail(text.error());
      texts.push_back(std::move(*text));
      types.push_back(TypeOid(p.type));
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const PgParam& t : texts) {
      values.push_back(t.null ? nullptr : t.text.c_str());
      lengths.push_back(static_cast<int>(t.text.size()));
      formats.push_back(t.binary ? 1 : 0);
    }
    const std::string text(statement);
    if (!PQsendQueryParams(c_.get(), text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                           lengths.data(), formats.data(), 0))
      return Fail(ConnectionError());
    return FirstResult();
  }

  // The statement just sent, up to its first row.
  Result<std::unique_ptr<Cursor>> FirstResult() {
    PQsetSingleRowMode(c_.get());
    ResultHandle first(PQgetResult(c_.get()));
    if (!first) return Fail(ConnectionError());
    ExecStatusType st = PQresultStatus(first.get());
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK &&
        st != PGRES_EMPTY_QUERY) {
      Error e = ResultError(first.get());
      first.reset();
      Drain();
      return Fail(e);
    }
    return std::make_unique<PostgresCursor>(*this, std::move(first));
  }

  Status Ping() override {
    ResultHandle r(PQexec(c_.get(), ""));
    if (!r || PQresultStatus(r.get()) != PGRES_EMPTY_QUERY) return Fail(ConnectionError());
    return {};
  }

  bool Usable() override {
    return !broken_ && PQstatus(c_.get()) == CONNECTION_OK && !SocketClosedOrReadable(PQsocket(c_.get()));
  }

  // The rest of the current statement's results, read and dropped.
  void Drain() {
    while (ResultHandle r{PQgetResult(c_.get())}) {
    }
    if (PQstatus(c_.get()) != CONNECTION_OK) broken_ = true;
  }

  // Asks the server to stop sending the current result.
  void Cancel() { SendCancel(cancel_.get()); }

  // PQcancel may be called from any thread with a cancel object of its own.
  std::function<void()> Canceller() override {
    return [cancel = cancel_] { SendCancel(cancel.get()); };
  }

  Error ConnectionError() {
    if (PQstatus(c_.get()) != CONNECTION_OK) broken_ = true;
    return Error(fmt::format("pq: {}", Trimmed(PQerrorMessage(c_.get()))));
  }

  PGconn* handle() { return c_.get(); }

 private:
  static void SendCancel(PGcancel* cancel) {
    if (!cancel) return;
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
  }

  ConnHandle c_;
  std::shared_ptr<PGcancel> cancel_;  // null when libpq had none to give
  bool broken_ = false;
};

PostgresCursor::PostgresCursor(PostgresConnection& conn, ResultHandle first) : conn_(conn) {
  ExecStatusType st = PQresultStatus(first.get());
  int n = PQnfields(first.get());
  for (int i = 0; i < n; ++i) {
    Oid oid = PQftype(first.get(), i);
    columns_.push_back(Column{PQfname(first.get(), i), TypeName(oid)});
    decode_.push_back(DecodeOf(oid));
  }
  if (st == PGRES_SINGLE_TUPLE) {
    pending_ = std::move(first);
  } else {
    finished_ = true;  // no rows, or no result set
    conn_.Drain();
  }
}

PostgresCursor::~PostgresCursor() {
  if (finished_) return;
  pending_.reset();
  conn_.Cancel();  // cheaper than reading the rest of a large result
  conn_.Drain();
}

Result<bool> PostgresCursor::Next(std::vector<Value>& row) {
  if (finished_) return false;
  ResultHandle r = pending_ ? std::move(pending_) : ResultHandle(PQgetResult(conn_.handle()));
  if (!r) {
    finished_ = true;
    return Fail(conn_.ConnectionError());
  }
  ExecStatusType st = PQresultStatus(r.get());
  if (st == PGRES_TUPLES_OK) {  // the end of the rows
    finished_ = true;
    conn_.Drain();
    return false;
  }
  if (st != PGRES_SINGLE_TUPLE) {
    Error e = ResultError(r.get());
    finished_ = true;
    conn_.Drain();
    return Fail(e);
  }
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    int col = static_cast<int>(i);
    row[i] = PQgetisnull(r.get(), 0, col)
                 ? Value()
                 : DecodeValue(decode_[i], PQgetvalue(r.get(), 0, col), PQgetlength(r.get(), 0, col));
  }
  return true;
}

// Connection parameters as libpq takes them: keywords and values, in order.
struct Params {
  std::vector<std::string> keys, values;
  bool expand_dbname = false;
  void Add(std::string key, std::string value) {
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
  }
};

// Waits for libpq's non-blocking connect, up to `deadline`.
Status AwaitConnect(PGconn* c, Clock::time_point deadline) {
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(fmt::format("pq: {}", Trimmed(PQerrorMessage(c))));
    // Rounded up: a poll that ends short of the deadline is waited out again.
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("pq: timed out while connecting to the server");
    pollfd p{.fd = PQsocket(c), .events = static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT),
             .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) return Fail("pq: poll failed while connecting to the server");
    st = PQconnectPoll(c);
  }
  return {};
}

Result<std::unique_ptr<Connection>> Connect(const Params& params, Clock::time_point deadline) {
  std::vector<const char*> keys, values;
  for (std::size_t i = 0; i < params.keys.size(); ++i) {
    keys.push_back(params.keys[i].c_str());
    values.push_back(params.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  ConnHandle c(PQconnectStartParams(keys.data(), values.data(), params.expand_dbname ? 1 : 0));
  if (!c) return Fail("pq: out of memory");
  if (PQstatus(c.get()) == CONNECTION_BAD) return Fail(fmt::format("pq: {}", Trimmed(PQerrorMessage(c.get()))));
  if (Status s = AwaitConnect(c.get(), deadline); !s) return Fail(s.error());
  return std::make_unique<PostgresConnection>(std::move(c));
}

Status CheckConninfo(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &err);
  if (options) {
    PQconninfoFree(options);
    return {};
  }
  std::string message = err ? WithoutQuotes(Trimmed(err)) : "out of memory";
  PQfreemem(err);
  return Fail(fmt::format("pq: invalid data-source name: {}", message));
}

}  // namespace

Result<std::shared_ptr<Pool>> OpenPostgres(const DataSource& source, const Options& options) {
  Params params;
  // Defaults first: what a data-source name says overrides them.
  params.Add("client_encoding", "UTF8");
  params.Add("sslmode", "disable");
  params.Add("keepalives", "1");
  params.Add("keepalives_idle", std::to_string(kKeepAliveIdle.count()));
  params.Add("keepalives_interval", std::to_string(kKeepAliveInterval.count()));
  params.Add("keepalives_count", std::to_string(kKeepAliveCount));
  params.Add("tcp_user_timeout", std::to_string(kTcpUserTimeout.count()));
  if (source.fields) {
    const Endpoint& e = *source.fields;
    params.Add("host", e.host);
    if (e.port != 0) params.Add("port", std::to_string(e.port));  // 0: libpq's default
    params.Add("user", e.user);
    params.Add("password", e.password);
    params.Add("dbname", e.database);
  } else {
    if (Status s = CheckConninfo(source.dsn); !s) return Fail(s.error());
    params.Add("dbname", source.dsn);  // expanded by libpq in its own syntax
    params.expand_dbname = true;
  }
  return MakePool([params](Clock::time_point deadline) { return Connect(params, deadline); }, options);
}

}  // namespace rowcast::sql
