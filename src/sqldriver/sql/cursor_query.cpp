#include "sqldriver/sql/cursor_query.h"

#include <fmt/format.h>

namespace rowcast::sql {
namespace {

bool HasRowValues(Dialect d) { return d == Dialect::kPostgres || d == Dialect::kMysql || d == Dialect::kSqlite; }

// Hands out placeholders in order and keeps what they are bound to.
class Placeholders {
 public:
  explicit Placeholders(Dialect d) : numbered_(d == Dialect::kPostgres) {}
  std::string Add(Param p) {
    params_.push_back(std::move(p));
    return numbered_ ? fmt::format("${}", params_.size()) : "?";
  }
  std::vector<Param> Take() { return std::move(params_); }

 private:
  bool numbered_;
  std::vector<Param> params_;
};

std::string Col(Dialect d, std::string_view name) { return "q." + QuoteIdentifier(d, name); }

std::string From(std::string_view statement) {
  return fmt::format("SELECT * FROM ({}) q", WithoutTrailingSemicolons(statement));
}

std::string NotNull(Dialect d, std::span<const std::string> columns) {
  std::string out;
  for (const std::string& c : columns) out += fmt::format("{}{} IS NOT NULL", out.empty() ? "" : " AND ", Col(d, c));
  return out;
}

// (c1, c2) > (p1, p2), or its expansion where the dialect has no row values:
// (c1 > p1 OR (c1 = p1 AND c2 > p2)).
std::string After(Dialect d, std::span<const std::string> columns, std::span<const Param> after, Placeholders& ph) {
  if (columns.size() == 1) return fmt::format("{} > {}", Col(d, columns[0]), ph.Add(after[0]));
  if (HasRowValues(d)) {
    std::string cols, values;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      cols += (i ? ", " : "") + Col(d, columns[i]);
      values += (i ? ", " : "") + ph.Add(after[i]);
    }
    return fmt::format("({}) > ({})", cols, values);
  }
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string term;
    for (std::size_t j = 0; j < i; ++j) term += fmt::format("{} = {} AND ", Col(d, columns[j]), ph.Add(after[j]));
    term += fmt::format("{} > {}", Col(d, columns[i]), ph.Add(after[i]));
    out += (i ? " OR " : "") + (i ? "(" + term + ")" : term);
  }
  return "(" + out + ")";
}

std::string OrderBy(Dialect d, std::span<const std::string> columns, bool descending) {
  std::string out = " ORDER BY ";
  for (std::size_t i = 0; i < columns.size(); ++i)
    out += (i ? ", " : "") + Col(d, columns[i]) + (descending ? " DESC" : "");
  return out;
}

std::string Limit(Dialect d, std::int64_t n) {
  switch (d) {
    case Dialect::kSqlServer: return fmt::format(" OFFSET 0 ROWS FETCH NEXT {} ROWS ONLY", n);
    case Dialect::kOracle: return fmt::format(" FETCH FIRST {} ROWS ONLY", n);
    default: return fmt::format(" LIMIT {}", n);
  }
}

}  // namespace

std::optional<Dialect> DialectOf(std::string_view backend) {
  if (backend == "postgres") return Dialect::kPostgres;
  if (backend == "mysql") return Dialect::kMysql;
  if (backend == "sqlite3") return Dialect::kSqlite;
  if (backend == "mssql") return Dialect::kSqlServer;
  if (backend == "oracle") return Dialect::kOracle;
  return std::nullopt;
}

std::string QuoteIdentifier(Dialect d, std::string_view name) {
  char open = '"', close = '"';
  if (d == Dialect::kMysql) open = close = '`';
  if (d == Dialect::kSqlServer) open = '[', close = ']';
  std::string out(1, open);
  for (char c : name) {
    out += c;
    if (c == close) out += c;  // doubled: the quote stays part of the name
  }
  out += close;
  return out;
}

std::string_view WithoutTrailingSemicolons(std::string_view s) {
  while (!s.empty() && (s.back() == ';' || s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

BoundStatement BatchQuery(Dialect d, std::string_view statement, const CursorRange& range) {
  Placeholders ph(d);
  std::string text = From(statement) + " WHERE " + NotNull(d, range.columns);
  if (!range.after.empty()) text += " AND " + After(d, range.columns, range.after, ph);
  if (range.upto) text += fmt::format(" AND {} <= {}", Col(d, range.columns[0]), ph.Add(*range.upto));
  text += OrderBy(d, range.columns, false) + Limit(d, range.limit);
  return {std::move(text), ph.Take()};
}

BoundStatement LatestQuery(Dialect d, std::string_view statement, std::span<const std::string> columns) {
  return {From(statement) + " WHERE " + NotNull(d, columns) + OrderBy(d, columns, true) + Limit(d, 1), {}};
}

std::string ShapeQuery(Dialect, std::string_view statement) { return From(statement) + " WHERE 1 = 0"; }

std::string NullCountQuery(Dialect d, std::string_view statement, std::span<const std::string> columns) {
  std::string any;
  for (const std::string& c : columns) any += fmt::format("{}{} IS NULL", any.empty() ? "" : " OR ", Col(d, c));
  return fmt::format("SELECT COUNT(*) FROM ({}) q WHERE {}", WithoutTrailingSemicolons(statement), any);
}

std::string UtcNowQuery(Dialect d) {
  switch (d) {
    case Dialect::kPostgres: return "SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')";
    case Dialect::kMysql: return "SELECT DATE_FORMAT(UTC_TIMESTAMP(6), '%Y-%m-%d %H:%i:%s.%f')";
    case Dialect::kSqlite: return "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')";
    case Dialect::kSqlServer: return "SELECT CONVERT(VARCHAR(27), SYSUTCDATETIME(), 121)";
    case Dialect::kOracle:
      return "SELECT TO_CHAR(SYS_EXTRACT_UTC(SYSTIMESTAMP), 'YYYY-MM-DD HH24:MI:SS.FF6') FROM DUAL";
  }
  return "";
}

}  // namespace rowcast::sql
