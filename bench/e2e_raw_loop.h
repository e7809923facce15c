// The yardstick of e2e_bench: PostgreSQL rows turned into MQTT messages by
// the C client libraries alone.
//
// RawLoop reads a statement's result in libpq's single-row mode, writes one
// JSON message per row with snprintf (the row's texts spliced in as the
// server sent them: no typing, no conversion) and publishes it with
// libmosquitto at QoS 0 on "<prefix><first column>", the way the service
// addresses a device. The message has the shape of the service's data
// message: {"id":...,"cid":"","source":"device","fields":{...},"time":...,
// "fieldTypes":null}, its fields the remaining columns in result order (the
// caller selects them in ascending name order, as the service writes them).
//
// Not thread-safe: one thread drives a RawLoop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "mqtt_raw_publish.h"
#include "sdk/base/error.h"

struct pg_conn;

namespace rowcast::bench {

using testing::DatabaseAddress;

// A libpq connection, closed on destruction.
class PgConnection {
 public:
  static Result<std::unique_ptr<PgConnection>> Open(const DatabaseAddress& address);
  // Takes ownership of `c` (may be null).
  explicit PgConnection(pg_conn* c) : c_(c) {}
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs `statements` (no result rows expected).
  Status Exec(const std::string& statements);
  pg_conn* get() { return c_; }

 private:
  pg_conn* c_;
};

struct RawRun {
  std::size_t messages = 0;
  std::size_t last_size = 0;  // bytes of the last message
  std::string first;          // the first message
};

class RawLoop {
 public:
  // Connects to the database; the broker is dialled by each Run.
  static Result<std::unique_ptr<RawLoop>> Open(const DatabaseAddress& database, const BrokerAddress& broker);
  RawLoop(std::unique_ptr<PgConnection> db, BrokerAddress broker) : db_(std::move(db)), broker_(std::move(broker)) {}

  // Reads `statement` row by row and publishes each row as one message (see
  // above). Returns once every packet has been written to the socket.
  Result<RawRun> Run(const std::string& statement, const std::string& topic_prefix);

 private:
  std::unique_ptr<PgConnection> db_;
  BrokerAddress broker_;
};

// The peak resident set of this process (VmHWM), in mebibytes: since the
// process started or since the last ResetPeakRss.
double PeakRssMiB();
// Returns the memory that malloc holds free to the system and starts the
// peak resident set afresh from the current one (Linux clear_refs); false
// when the kernel refused.
bool ResetPeakRss();
// The resident set of this process now (VmRSS), in mebibytes.
double RssMiB();

}  // namespace rowcast::bench
