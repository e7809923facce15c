/*
 * Reads a PostgreSQL result row by row and republishes each row as a JSON message over MQTT, with
 * one thread doing both. A run dials the broker, sends the query, then alternates between fetching
 * a row, formatting it into a stack buffer and publishing it, and finally drains what the client
 * still holds unsent. The database connection outlives a run, whereas the broker connection
 * belongs to one run. Failures travel back as Result values. The helpers at the end read and reset
 * the process's memory figures through /proc/self.
 */
#include "e2e_raw_loop.h"

#include <libpq-fe.h>
#include <mosquitto.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace rowcast::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultHandle = std::unique_ptr<PGresult, ClearResult>;

// A client connected to `broker`, driven by the calling thread alone; returns
// once the broker has accepted the connection.
Result<MosquittoHandle> ConnectUnthreaded(const BrokerAddress& broker) {
  bool connected = false;
  auto m = ConnectMosquitto(broker, &connected);
  if (!m) return Fail(m.error());
  // The CONNACK is read by mosquitto_loop below, after the callback is set.
  mosquitto_connect_callback_set(m->get(), [](mosquitto*, void* done, int rc) {
    if (rc == 0) *static_cast<bool*>(done) = true;
  });
  // No network thread exists here, so the CONNACK is processed only inside these calls, each
  // waiting up to 100 ms for traffic.
  while (!connected) {
    if (int rc = mosquitto_loop(m->get(), 100, 1); rc != MOSQ_ERR_SUCCESS) {
      return Fail(std::string("waiting for CONNACK: ") + mosquitto_strerror(rc));
    }
  }
  return m;
}

long long NowMillis() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  // Widened before multiplying; 1718000000 s and 123456789 ns give 1718000000123, the nanoseconds
  // being truncated.
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Writes the data message of the single row in `r` into `out`; returns its
// length, or -1 when it does not fit.
int WriteMessage(const PGresult* r, char* out, std::size_t size) {
  int len = std::snprintf(out, size, "{\"id\":\"%s\",\"cid\":\"\",\"source\":\"device\",\"fields\":{",
                          PQgetvalue(r, 0, 0));
  const int columns = PQnfields(r);
  bool first = true;
  // snprintf returns the length it needed even when it truncated, so len can pass size; testing it
  // before each append keeps size - len from wrapping around.
  for (int c = 1; c < columns && len >= 0 && static_cast<std::size_t>(len) < size; ++c) {
    // A NULL column is left out of the message, which is why a flag and not the column number
    // decides on the comma.
    if (PQgetisnull(r, 0, c)) continue;
    len += std::snprintf(out + len, size - static_cast<std::size_t>(len), "%s\"%s\":%s", first ? "" : ",",
                         PQfname(r, c), PQgetvalue(r, 0, c));
    first = false;
  }
  if (len < 0 || static_cast<std::size_t>(len) >= size) return -1;
  len += std::snprintf(out + len, size - static_cast<std::size_t>(len), "},\"time\":%lld,\"fieldTypes\":null}",
                       NowMillis());
  // An exact fit counts as too long because the terminator needs a byte: with 2048 bytes the
  // longest message is 2047.
  return static_cast<std::size_t>(len) < size ? len : -1;
}

}  // namespace

Result<std::unique_ptr<PgConnection>> PgConnection::Open(const DatabaseAddress& a) {
  const std::string port = std::to_string(a.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {a.host.c_str(), port.c_str(), a.user.c_str(), a.password.c_str(), a.database.c_str(),
                          "disable", nullptr};
  // Wrapped before the status check, since a failed connection is also an object that PQfinish
  // must release.
  auto conn = std::make_unique<PgConnection>(PQconnectdbParams(keys, values, 0));
  if (conn->c_ == nullptr) return Fail("PQconnectdbParams: out of memory");
  if (PQstatus(conn->c_) != CONNECTION_OK) return Fail(std::string("connect: ") + PQerrorMessage(conn->c_));
  return conn;
}

PgConnection::~PgConnection() {
  if (c_ != nullptr) PQfinish(c_);
}

Status PgConnection::Exec(const std::string& statements) {
  ResultHandle r(PQexec(c_, statements.c_str()));
  // PQexec may return null, for example when out of memory; that is treated as a fatal error.
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Fail(std::string("exec: ") + PQerrorMessage(c_));
  return {};
}

Result<std::unique_ptr<RawLoop>> RawLoop::Open(const DatabaseAddress& database, const BrokerAddress& broker) {
  auto db = PgConnection::Open(database);
  if (!db) return Fail(db.error());
  return std::make_unique<RawLoop>(std::move(*db), broker);
}

Result<RawRun> RawLoop::Run(const std::string& statement, const std::string& topic_prefix) {
  auto m = ConnectUnthreaded(broker_);
  if (!m) return Fail(m.error());
  PGconn* c = db_->get();
  // Single-row mode must be chosen after sending the query and before the first PQgetResult.
  if (!PQsendQuery(c, statement.c_str()) || !PQsetSingleRowMode(c)) {
    return Fail(std::string("query: ") + PQerrorMessage(c));
  }
  RawRun run;
  std::string failure;
  char topic[256];
  char message[2048];
  while (ResultHandle r{PQgetResult(c)}) {
    const ExecStatusType st = PQresultStatus(r.get());
    // After the last row libpq delivers an empty PGRES_TUPLES_OK result, which is the normal end
    // and not a failure.
    if (st != PGRES_SINGLE_TUPLE) {
      if (st != PGRES_TUPLES_OK && failure.empty()) failure = std::string("read: ") + PQresultErrorMessage(r.get());
      continue;  // read on to the end of the results, so the connection stays usable
    }
    // After the first failure the remaining rows are fetched but not published, and that first
    // message is the one returned.
    if (!failure.empty()) continue;
    const int len = WriteMessage(r.get(), message, sizeof message);
    const int topic_len = std::snprintf(topic, sizeof topic, "%s%s", topic_prefix.c_str(), PQgetvalue(r.get(), 0, 0));
    if (len < 0 || topic_len < 0 || static_cast<std::size_t>(topic_len) >= sizeof topic) {
      failure = "message or topic too long";
      continue;
    }
    if (int rc = mosquitto_publish(m->get(), nullptr, topic, len, message, 0, false); rc != MOSQ_ERR_SUCCESS) {
      failure = std::string("publish: ") + mosquitto_strerror(rc);
      continue;
    }
    if (run.messages++ == 0) run.first.assign(message, static_cast<std::size_t>(len));
    run.last_size = static_cast<std::size_t>(len);
  }
  if (!failure.empty()) return Fail(failure);
  // Packets the socket did not accept during publishing are still queued, and only this loop sends
  // them before the run returns.
  while (mosquitto_want_write(m->get())) {
    if (int rc = mosquitto_loop(m->get(), 100, 1); rc != MOSQ_ERR_SUCCESS) {
      return Fail(std::string("draining: ") + mosquitto_strerror(rc));
    }
  }
  mosquitto_disconnect(m->get());
  mosquitto_loop(m->get(), 100, 1);
  return run;
}

namespace {

// A "<key>: <n> kB" line of /proc/self/status, in mebibytes.
double StatusMiB(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon test demands the whole key, and the size test guards that index. "VmRSS: 20480 kB"
    // yields 20.0, as stod stops at the unit.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

}  // namespace

double PeakRssMiB() { return StatusMiB("VmHWM"); }
double RssMiB() { return StatusMiB("VmRSS"); }

bool ResetPeakRss() {
  // What was freed before does not count: hand it back first.
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Forces the write now, so that a refusal by the kernel shows in the stream state returned
  // below.
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace rowcast::bench
