// `rowcast cursor show|set|reset` on the cursor a standalone run of the
// service binary stored for a SQLite history table, and the runs after it:
// a set cursor is where the next run reads on, a reset one begins again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "child_process.h"
#include "publish_test_support.h"
#include "temp_dir.h"
#include "test_servers.h"
#include "wait_until.h"

namespace rowcast::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::testing::Delivery;
using host::testing::Subscriber;

// Drives the real binary in two roles that share one config directory: a service process that
// reads the table and publishes, and short-lived cursor commands that read or change what the
// service stored. The fixture writes the database, settings and instance file once. Each run then
// subscribes, starts the service, waits for messages and for the stored cursor, and stops it, so
// the next command or run starts from a settled cursor. The ten rows have ids 1 to 10, so a
// finished run leaves the cursor at (10), and a cursor set to 6 leaves four rows to read.
constexpr int kRows = 10;

class CursorCommandTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the directory exists and the project
  // name is fixed when the files are written.
  CursorCommandTest() : project_(host::testing::UniqueName()) {
    MakeHistory();
    WriteSettings();
    WriteInstance();
  }

  // gtest's ASSERT macros need a function returning void, which is why this work is not in the
  // constructor's own body.
  void MakeHistory() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "hist.db").c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE hist (id INTEGER PRIMARY KEY, v INTEGER);";
    // Row i holds v = i * 10, so row 7 is (7, 70). All statements go to SQLite in one exec call.
    for (int i = 1; i <= kRows; ++i) sql += "INSERT INTO hist VALUES (" + std::to_string(i) + ", " + std::to_string(i * 10) + ");";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  void WriteSettings() {
    const BrokerAddress broker = TestServers::FromEnvironment().mqtt();
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // process reads it. The state directory lies inside the test's own directory, which lets a
    // cursor outlive one service process and be found by the next.
    std::ofstream(dir_ / "config.yaml")
        << "serviceId: hist\nproject: " << project_ << "\ndriver: {id: sqlfeed, name: 数据库采集}\n"
        << "log: {level: 4, format: json, output: file, outputFile: " << (dir_ / "host.log") << "}\n"
        << "mq: {mqtt: {host: " << broker.host << ", port: " << broker.port << ", password: " << broker.password
        << "}}\n"
        << "preview: {address: '127.0.0.1:0'}\n"
        << "state: {dir: " << (dir_ / "cursors") << "}\n";
  }

  void WriteInstance() {
    // The constant 'd1' gives every row the one declared device. Column id is both the cursor
    // column and the tag "n", so a payload tells which row it came from. The batch of 4 is smaller
    // than the 10 rows.
    std::ofstream(dir_ / "instance.json") << R"({"id": "plant", "driverType": "sqlfeed",
      "device": {"settings": {"driverName": "sqlite3", "filepath": ")" << (dir_ / "hist.db") << R"(",
                              "logicalUid": "dev", "interval": 1}},
      "tables": [{"id": "hist", "device": {
        "tags": [{"id": "n", "columnName": "id"}, {"id": "v", "columnName": "v"}],
        "settings": {"sql": "SELECT 'd1' AS dev, id, v FROM hist",
                     "incremental": {"columns": ["id"], "batch": 4}}},
        "devices": [{"id": "d1"}]}]})";
  }

  std::unique_ptr<ChildProcess> Service() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        BuildDir() + "/rowcast", "--config", dir_.path().string(), "--instance", dir_ / "instance.json"});
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Runs one command to its end. The status is -1 when Wait yields none, which matches no expected
  // exit code. An empty table leaves out --table altogether, as the missing-option case needs.
  Outcome Cursor(const std::string& verb, std::vector<std::string> extra = {}, const std::string& table = "hist") {
    std::vector<std::string> argv{BuildDir() + "/rowcast", "cursor", verb, "--config", dir_.path().string(),
                                  "--instance-id", "plant"};
    if (!table.empty()) argv.insert(argv.end(), {"--table", table});
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess command(argv);
    const std::optional<int> status = command.Wait();
    return {status.value_or(-1), command.out(), command.err()};
  }

  // Waits until the stored cursor reads `shown` (the first line of show).
  bool WaitForCursor(const std::string& shown, std::chrono::milliseconds timeout = 30s) {
    // Each poll starts a new command process. The appended newline makes the whole first line
    // match, not just its beginning.
    return WaitUntil([&] { return Cursor("show").out.starts_with(shown + "\n"); }, timeout, 100ms);
  }

  // Runs the service until its cursor reads `shown`; the row ids it published.
  std::multiset<int> RunUntilCursor(const std::string& shown, std::size_t messages) {
    // Subscribing comes before the service starts, so its first messages are not missed.
    Subscriber subscriber("data/" + project_ + "/#");
    auto service = Service();
    const std::vector<Delivery> got = subscriber.WaitFor(messages, 30s);
    // Messages can arrive before the cursor is stored, so the service is stopped only once the
    // cursor reads as expected. Stopping on the messages alone could leave an older cursor for the
    // next step.
    EXPECT_TRUE(WaitForCursor(shown)) << Cursor("show").err;
    EXPECT_EQ(service->Stop(SIGTERM), 0);
    std::multiset<int> ids;
    // Takes everything received, not only the awaited number, so surplus messages show up in the
    // result.
    for (const Delivery& m : subscriber.Received()) {
      const std::size_t at = m.payload.find("\"n\":");
      // The 4 skips the length of "n": and atoi stops at the first character that is no digit, so
      // "n":7, gives 7.
      if (at != std::string::npos) ids.insert(std::atoi(m.payload.c_str() + at + 4));
    }
    return ids;
  }

  std::string Log() const {
    std::ifstream in(dir_ / "host.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Part of each topic and of the subscription, so other traffic on the broker stays out of the
  // counts.
  const std::string project_;
  TempDir dir_;
};

// Both ends are included: Range(7, 10) is {7, 8, 9, 10}. As a multiset it differs from a result
// with a row missing and from one with a row delivered twice.
std::multiset<int> Range(int from, int to) {
  std::multiset<int> out;
  for (int i = from; i <= to; ++i) out.insert(i);
  return out;
}

TEST_F(CursorCommandTest, ShowSetAndResetDecideWhereTheNextRunReads) {
  // Before any run the table has no cursor: the command says so.
  const Outcome none = Cursor("show");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("table \"hist\" of instance \"plant\" has no stored cursor (tables with one: none)"),
            std::string::npos)
      << none.err;

  EXPECT_EQ(RunUntilCursor("(10)", kRows), Range(1, kRows)) << Log();
  const Outcome shown = Cursor("show");
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "(10)\nvalue 1: INTEGER 10\n");

  const Outcome set = Cursor("set", {"6"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(Cursor("show").out, "(6)\nvalue 1: INTEGER 6\n");
  // With the cursor at 6 just ids 7 to 10 may arrive; a run that ignored the set value would add 1
  // to 6.
  EXPECT_EQ(RunUntilCursor("(10)", 4), Range(7, kRows)) << Log();

  const Outcome reset = Cursor("reset");
  EXPECT_EQ(reset.status, 0) << reset.err;
  // A reset table is again one without a cursor, with the same exit status as before the first
  // run.
  EXPECT_EQ(Cursor("show").status, 1);
  EXPECT_EQ(RunUntilCursor("(10)", kRows), Range(1, kRows)) << Log();
}

TEST_F(CursorCommandTest, RefusesUnknownTablesAndValuesOfTheWrongForm) {
  // Stores a cursor first, so the refusals below have something they could damage.
  RunUntilCursor("(10)", kRows);
  struct Case {
    const char* name;
    std::string verb;
    std::vector<std::string> extra;
    std::string table;
    // In these cases 2 marks a malformed command line, and 1 a well-formed one that the stored
    // cursor or its column type rules out.
    int status;
    std::string error;
  } cases[] = {
      {"an unknown table", "show", {}, "hsit", 1, "table \"hsit\" of instance \"plant\" has no stored cursor (tables with one: hist)"},
      {"not an integer", "set", {"ten"}, "hist", 1, "cursor: \"ten\" is not an integer (column type INTEGER)"},
      {"a value too many", "set", {"1", "2"}, "hist", 1, "table \"hist\" has 1 cursor column(s), 2 value(s) given"},
      {"no values", "set", {}, "hist", 2, "cursor: set wants the values"},
      {"no table", "show", {}, "", 2, "cursor: --table is required"},
      {"a value for show", "show", {"3"}, "hist", 2, "cursor: unexpected argument \"3\""},
      {"an unknown verb", "seek", {"3"}, "hist", 2, "cursor: unknown command \"seek\""},
      {"an unknown option", "show", {"--instance", "x"}, "hist", 2, "cursor: unknown option --instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Cursor(c.verb, c.extra, c.table);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
  }
  // Nothing of it touched the stored cursor.
  EXPECT_EQ(Cursor("show").out, "(10)\nvalue 1: INTEGER 10\n");
}

}  // namespace
}  // namespace rowcast::testing
