// What every back end's Pool promises, run over mysql, postgres, sqlite3 and
// odbc (psqlODBC against the PostgreSQL server of scripts/services.sh). Each
// back end supplies the few statements that differ; what only one back end
// does stays in its own test file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <thread>

#include "sql_test_support.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace rowcast::sql {
namespace {

using namespace testing;
using rowcast::testing::TempDir;

// An error text as a back end words it: whole, or a part of it.
struct Wording {
  enum How { kExact, kPrefix, kContains } how;
  std::string text;
};

void ExpectWording(const Error& error, const Wording& want) {
  const std::string& got = error.text();
  switch (want.how) {
    case Wording::kExact: EXPECT_EQ(got, want.text); break;
    case Wording::kPrefix: EXPECT_TRUE(got.starts_with(want.text)) << got; break;
    case Wording::kContains: EXPECT_NE(got.find(want.text), std::string::npos) << got; break;
  }
}

// The statements a server back end's connections are watched and ended
// with; `{}` stands for the connection's id.
struct Session {
  std::string id;       // one row, one integer: this connection's id on the server
  std::string running;  // a row while that connection runs a statement
  std::string present;  // a row while the server still has that connection
  std::string end;      // ends that connection
  Wording ended;        // what a statement whose connection was ended fails with
  std::string sleep;    // a statement that runs for half a minute
  std::string rows;     // `{}` rows whose first column is the connection's id
};

// The login from the shared server's account, whose password holds
// characters that every quoting form must carry.
struct Login {
  std::string awkward;  // some of these are in the password
  std::function<std::shared_ptr<Pool>(const Endpoint&)> from_fields;  // null: the back end has none
  std::function<std::shared_ptr<Pool>(const Endpoint&)> from_name;    // a configured data-source name
  std::string who;      // one row: the current user and database
  std::string host_suffix;  // what the server adds to the user's name
  Wording refused;      // a wrong password
};

struct Backend {
  std::string name;
  Endpoint (*server)() = nullptr;  // null: no server
  std::function<std::shared_ptr<Pool>(const TempDir&)> open;
  std::string bad_statement;
  Wording bad_statement_error;
  std::string thousand_rows;  // 1000 rows of one column
  std::optional<Session> session;
  std::optional<Login> login;
};

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// A value in single quotes as libpq's conninfo syntax reads it.
std::string ConninfoQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

const Session kPostgresSession{
    .id = "SELECT pg_backend_pid()::int8",
    .running = "SELECT 1 FROM pg_stat_activity WHERE pid = {} AND state = 'active'",
    .present = "SELECT 1 FROM pg_stat_activity WHERE pid = {}",
    .end = "SELECT pg_terminate_backend({}, 10000)",
    .ended = {Wording::kContains, "terminating connection"},
    .sleep = "SELECT pg_sleep(30)",
    .rows = "SELECT pg_backend_pid()::int8 AS pid, g, repeat('x', 100) AS pad FROM generate_series(1, {}) g",
};

Backend Mysql() {
  return {
      .name = "mysql",
      .server = MysqlServer,
      .open = [](const TempDir&) { return OpenFields("mysql", MysqlServer()); },
      .bad_statement = "SELECT * FROM no_such_table",
      .bad_statement_error = {Wording::kExact, "Error 1146 (42S02): Table 'rowcast.no_such_table' doesn't exist"},
      .thousand_rows = "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) SELECT n FROM s",
      .session = Session{
          .id = "SELECT CAST(CONNECTION_ID() AS SIGNED)",
          .running = "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = {} AND COMMAND = 'Query'",
          .present = "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = {}",
          .end = "KILL {}",
          .ended = {Wording::kPrefix, "Error "},
          .sleep = "SELECT SLEEP(30)",
          .rows = "SELECT CAST(CONNECTION_ID() AS SIGNED) AS id, seq, REPEAT('x', 100) AS pad FROM seq_1_to_{}",
      },
      .login = Login{
          .awkward = ";@/:) \"'{}",
          .from_fields = [](const Endpoint& e) { return OpenFields("mysql", e); },
          .from_name =
              [](const Endpoint& e) {
                return OpenDsn("mysql", fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8", e.user, e.password, e.host,
                                                    e.port, e.database));
              },
          .who = "SELECT CURRENT_USER(), DATABASE()",
          .host_suffix = "@127.0.0.1",
          .refused = {Wording::kPrefix, "Error 1045 (28000): Access denied"},
      },
  };
}

Backend Postgres() {
  return {
      .name = "postgres",
      .server = PostgresServer,
      .open = [](const TempDir&) { return OpenFields("postgres", PostgresServer()); },
      .bad_statement = "SELECT * FROM no_such_table",
      .bad_statement_error = {Wording::kExact, "pq: relation \"no_such_table\" does not exist"},
      .thousand_rows = "SELECT g FROM generate_series(1, 1000) g",
      .session = kPostgresSession,
      .login = Login{
          .awkward = ";@/:) \"'{}",
          .from_fields = [](const Endpoint& e) { return OpenFields("postgres", e); },
          .from_name =
              [](const Endpoint& e) {
                return OpenDsn("postgres", fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable",
                                                       e.host, e.port, e.user, ConninfoQuote(e.password), e.database));
              },
          .who = "SELECT current_user, current_database()",
          .host_suffix = "",
          .refused = {Wording::kContains, "password authentication failed"},
      },
  };
}

Backend Sqlite3() {
  return {
      .name = "sqlite3",
      .open =
          [](const TempDir& dir) {
            std::ofstream(dir / "plant.db");  // an empty file is an empty database
            return OpenFields("sqlite3", Endpoint{.file = dir / "plant.db"});
          },
      .bad_statement = "SELEC 1",
      .bad_statement_error = {Wording::kExact, "sqlite3: near \"SELEC\": syntax error"},
      .thousand_rows = "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) SELECT n FROM s",
      .session = std::nullopt,
      .login = std::nullopt,
  };
}

Backend Odbc() {
  return {
      .name = "odbc",
      .server = PostgresServer,
      .open =
          [](const TempDir&) {
            UseTestOdbcDrivers();
            return OpenDsn("odbc", PostgresOdbc(PostgresServer()));
          },
      .bad_statement = "SELECT * FROM no_such_table",
      .bad_statement_error = {Wording::kContains, "no_such_table"},
      .thousand_rows = "SELECT g FROM generate_series(1, 1000) g",
      .session = kPostgresSession,
      .login = Login{
          .awkward = "}",  // the one character the braces must escape
          .from_fields = nullptr,
          .from_name =
              [](const Endpoint& e) {
                UseTestOdbcDrivers();
                return OpenDsn("odbc", PostgresOdbc(e));
              },
          .who = "SELECT current_user, current_database()",
          .host_suffix = "",
          .refused = {Wording::kContains, "password authentication failed"},
      },
  };
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& param) { return param.param.name; }

class PoolContract : public ::testing::TestWithParam<Backend> {
 protected:
  const Backend& backend() const { return GetParam(); }
  std::shared_ptr<Pool> Open() const { return backend().open(dir_); }

  TempDir dir_;
};

TEST_P(PoolContract, AStatementErrorIsTheQuerysAndLeavesThePoolUsable) {
  std::shared_ptr<Pool> pool = Open();
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), backend().bad_statement);
  ASSERT_FALSE(rows);
  ExpectWording(rows.error(), backend().bad_statement_error);
  EXPECT_TRUE(pool->Ping(Context()));
  EXPECT_EQ(QueryAll(*pool, "SELECT 1").rows.at(0).at(0), Value(std::int64_t{1}));
}

TEST_P(PoolContract, CloseWhileRowsAreHeldFailsTheirNextCleanly) {
  std::shared_ptr<Pool> pool = Open();
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), backend().thousand_rows);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE((*rows)->Next().value_or(false));
  EXPECT_TRUE(pool->Close());
  Result<bool> next = (*rows)->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "sql: database is closed");
  EXPECT_FALSE((*rows)->Next());  // and stays failed
  EXPECT_EQ(pool->Query(Context(), "SELECT 1").error().text(), "sql: database is closed");
  EXPECT_EQ(pool->Ping(Context()).error().text(), "sql: database is closed");
  EXPECT_TRUE(pool->Close());
  pool.reset();  // the rows outlive their pool
  EXPECT_FALSE((*rows)->Next());
  rows->reset();  // the connection goes with the rows
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolContract, ::testing::Values(Mysql(), Postgres(), Sqlite3(), Odbc()),
                         BackendName);

// The cases of back ends whose connections live on a server.
class ServerPoolContract : public PoolContract {
 protected:
  const Session& session() const { return *backend().session; }
  std::string Statement(const std::string& form, std::int64_t id) const { return fmt::format(fmt::runtime(form), id); }
  std::int64_t SessionId(Pool& pool) const {
    return *QueryAll(pool, session().id).rows.at(0).at(0).get_if<std::int64_t>();
  }
  bool Has(Pool& admin, const std::string& form, std::int64_t id) const {
    return !QueryAll(admin, Statement(form, id)).rows.empty();
  }
};

// A statement whose connection is ended under it fails; the next statement
// gets a new connection.
TEST_P(ServerPoolContract, AStatementWhoseConnectionIsEndedFailsAndTheNextHeals) {
  std::shared_ptr<Pool> pool = Open();
  std::shared_ptr<Pool> admin = Open();
  std::int64_t first = SessionId(*pool);
  std::jthread killer([&] {
    rowcast::testing::WaitUntil([&] { return Has(*admin, session().running, first); }, std::chrono::seconds(20),
                                std::chrono::milliseconds(20));
    Exec(*admin, Statement(session().end, first));
  });
  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), session().sleep);
  killer.join();
  ASSERT_FALSE(rows);
  ExpectWording(rows.error(), session().ended);
  EXPECT_NE(SessionId(*pool), first);
}

// An idle connection the server ended (a restart) is replaced before the
// next statement, which succeeds.
TEST_P(ServerPoolContract, APoolHealsAfterItsConnectionIsEnded) {
  std::shared_ptr<Pool> pool = Open();
  std::shared_ptr<Pool> admin = Open();
  std::int64_t first = SessionId(*pool);
  EXPECT_EQ(SessionId(*pool), first);  // the idle connection is used again
  Exec(*admin, Statement(session().end, first));
  // Waits until the server has let go of it, as after a restart.
  rowcast::testing::WaitUntil([&] { return !Has(*admin, session().present, first); }, std::chrono::seconds(20),
                              std::chrono::milliseconds(20));
  EXPECT_NE(SessionId(*pool), first);
}

TEST_P(ServerPoolContract, TheAwkwardPasswordLogsInFromFieldsAndFromAConfiguredName) {
  const Login& login = *backend().login;
  Endpoint server = backend().server();
  ASSERT_NE(server.password.find_first_of(login.awkward), std::string::npos);
  if (login.from_fields) {
    EXPECT_TRUE(login.from_fields(server)->Ping(Context()));
  }

  std::shared_ptr<Pool> named = login.from_name(server);
  ASSERT_TRUE(named->Ping(Context()));
  Table t = QueryAll(*named, login.who);
  EXPECT_EQ(t.rows.at(0).at(0), Value(server.user + login.host_suffix));
  EXPECT_EQ(t.rows.at(0).at(1), Value(server.database));

  Endpoint wrong = server;
  wrong.password += "x";
  auto open_wrong = login.from_fields ? login.from_fields : login.from_name;
  Status ping = open_wrong(wrong)->Ping(Context());
  ASSERT_FALSE(ping);
  ExpectWording(ping.error(), login.refused);
  EXPECT_EQ(ping.error().text().find(server.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerPoolContract, ::testing::Values(Mysql(), Postgres(), Odbc()),
                         BackendName);

// The native clients' cases. Through ODBC this does not hold: psqlODBC reads a
// whole result before handing out its first row.
class NativePoolContract : public ServerPoolContract {};

// The server is still sending while the first row is read: the client reads
// from the socket as it goes instead of buffering the result. Rows dropped
// early leave a connection that works for the next statement.
TEST_P(NativePoolContract, RowsStreamFromTheServer) {
  constexpr int kRows = 300000;
  std::shared_ptr<Pool> pool = Open();
  std::shared_ptr<Pool> admin = Open();
  const std::string statement = Statement(session().rows, kRows);
  {
    Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), statement);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_TRUE((*rows)->Next().value_or(false));
    std::int64_t id = *(*rows)->values().at(0).get_if<std::int64_t>();
    EXPECT_TRUE(Has(*admin, session().running, id));
  }  // dropped after one row
  EXPECT_EQ(QueryAll(*pool, "SELECT 3").rows.at(0).at(0), Value(std::int64_t{3}));

  Result<std::unique_ptr<Rows>> rows = pool->Query(Context(), statement);
  ASSERT_TRUE(rows) << rows.error().text();
  int count = 0;
  for (;;) {
    Result<bool> more = (*rows)->Next();
    ASSERT_TRUE(more) << more.error().text();
    if (!*more) break;
    ++count;
  }
  EXPECT_EQ(count, kRows);
}

INSTANTIATE_TEST_SUITE_P(Backends, NativePoolContract, ::testing::Values(Mysql(), Postgres()), BackendName);

}  // namespace
}  // namespace rowcast::sql
